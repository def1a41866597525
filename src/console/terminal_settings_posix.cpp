// The keyboard's terminal settings and their restore. This file is the one owner of the
// terminal's settings: whatever it changes it puts back, also when the tool is ended by
// SIGTERM, SIGHUP or SIGQUIT meanwhile (a signal the tool was started with ignored stays
// ignored). Its file-scope state is what the signal handling needs, and nothing else.
#include "console/console.hpp"
#include "console/terminal_posix.hpp"

#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

namespace e2r {

namespace {

constexpr int NotOpened = -2;
int keyboard = NotOpened; // /dev/tty, or -1 when there is none

termios savedSettings{};                // what the terminal had before our change
volatile std::sig_atomic_t changed = 0; // savedSettings must be put back

void restoreOnSignal(int sig) {
    if (changed != 0)
        tcsetattr(keyboard, TCSANOW, &savedSettings);
    // The handler was installed with SA_RESETHAND: die of the same signal.
    raise(sig);
}

void installRestoreHandlers() {
    struct sigaction sa {};
    sa.sa_handler = restoreOnSignal;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal the tool was started with ignored (nohup) stays ignored.
        struct sigaction inherited {};
        if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

// Saves the present settings and applies `adjust` to a copy of them. While an earlier change
// is still to be undone (its restore failed), the settings saved then are kept: the present
// ones are the tool's own.
template <typename Adjust> bool changeSettings(Adjust adjust) {
    const std::sig_atomic_t wasChanged = changed;
    if (wasChanged == 0) {
        termios now{};
        if (tcgetattr(keyboard, &now) != 0)
            return false;
        savedSettings = now;
    }
    termios wanted = savedSettings;
    adjust(wanted);
    changed = 1; // before the change: a fatal signal from here on restores
    // TCSANOW, not TCSAFLUSH: keys typed ahead must not be thrown away.
    if (tcsetattr(keyboard, TCSANOW, &wanted) != 0) {
        changed = wasChanged;
        return false;
    }
    return true;
}

void makeRaw(termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // the tool echoes accepted keys itself
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON); // one key at a time, no line editing
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG);   // Ctrl+C, Ctrl+Z, Ctrl+\ arrive as codes
    t.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); // Ctrl+V and Ctrl+O arrive as codes
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);   // Ctrl+S and Ctrl+Q arrive as 19 and 17
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // Enter arrives as 13, not 10
    t.c_iflag &= ~static_cast<tcflag_t>(INLCR);  // and 10 stays 10
    t.c_iflag &= ~static_cast<tcflag_t>(IGNCR);  // and 13 is not dropped
    t.c_iflag &= ~static_cast<tcflag_t>(ISTRIP); // codes 128..255 keep their high bit
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT); // a break is no signal
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// During a datagram wait: raw, so that typed keys are neither echoed nor edited away, and
// read as they come (key_reads_posix.cpp). The signal keys are acted on there, after the
// terminal's settings are back, so Ctrl+C never leaves the terminal raw.
void makeHeld(termios& t) {
    makeRaw(t);
    t.c_cc[VMIN] = 0; // reads take what is there and never block
    t.c_cc[VTIME] = 0;
}

bool has(tcflag_t flags, tcflag_t flag) {
    return (flags & flag) != 0;
}

int editChar(const termios& t, int which) {
    const cc_t c = t.c_cc[which];
    return c == _POSIX_VDISABLE ? NoEditChar : c;
}

bool pipeIgnored = false;

} // namespace

namespace posix {

bool openKeyboard() {
    if (keyboard == NotOpened) {
        keyboard = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios probe{};
        if (keyboard >= 0 && tcgetattr(keyboard, &probe) != 0) { // not a terminal after all
            close(keyboard);
            keyboard = -1;
        }
        if (keyboard >= 0)
            installRestoreHandlers();
    }
    return keyboard >= 0;
}

int keyboardHandle() {
    return keyboard >= 0 ? keyboard : -1;
}

bool makeKeysRaw() {
    return changeSettings(makeRaw);
}

bool makeKeysHeld() {
    return changeSettings(makeHeld);
}

void putSettingsBack() {
    if (keyboard < 0 || changed == 0)
        return;
    if (tcsetattr(keyboard, TCSANOW, &savedSettings) == 0)
        changed = 0;
}

LineEditing lineEditingOf(const termios& t) {
    LineEditing e;
    e.canonical = has(t.c_lflag, ICANON);
    e.extended = has(t.c_lflag, IEXTEN);
    e.crToNewline = has(t.c_iflag, ICRNL);
    e.utf8 = has(t.c_iflag, IUTF8);
    e.echo = has(t.c_lflag, ECHO);
    e.echoControl = has(t.c_lflag, ECHOCTL);
    e.echoErase = has(t.c_lflag, ECHOE);
    e.echoKill = has(t.c_lflag, ECHOK);
    e.echoKillErase = has(t.c_lflag, ECHOKE);
    e.erase = editChar(t, VERASE);
    e.kill = editChar(t, VKILL);
    e.wordErase = editChar(t, VWERASE);
    e.endOfFile = editChar(t, VEOF);
    return e;
}

LineEditing ordinaryLineEditing() {
    return lineEditingOf(savedSettings);
}

int signalOfKey(std::uint8_t b) {
    if (!has(savedSettings.c_lflag, ISIG))
        return 0;
    const std::pair<int, int> keys[] = {{VINTR, SIGINT}, {VQUIT, SIGQUIT}, {VSUSP, SIGTSTP}};
    for (const auto& [which, sig] : keys) {
        if (editChar(savedSettings, which) == b)
            return sig;
    }
    return 0;
}

// The signal does what it does outside the tool, with whatever disposition the tool
// inherited (the tool installs no handler for SIGINT or SIGTSTP).
void raiseWithSettingsBack(int sig) {
    putSettingsBack();
    raise(sig);
}

// Standard output may be a pipe whose reader goes (`e2r-config | head -3`): the write then
// fails with EPIPE, and the tool goes on without output as after any failed write, where
// SIGPIPE would end it. Ignoring a signal keeps an inherited ignore as it is.
void ignoreBrokenPipe() {
    if (pipeIgnored)
        return;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    pipeIgnored = true;
}

} // namespace posix

} // namespace e2r
