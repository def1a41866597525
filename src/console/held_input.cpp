// The line editing follows the Linux line discipline (n_tty): which keys edit, what each one
// removes and how its echo looks. Not followed: VEOL, VEOL2, VLNEXT, VREPRINT, IGNCR,
// INLCR, ISTRIP, ECHONL and ECHOPRT, and the erase of a tab, shown as one column.
#include "console/held_input.hpp"

namespace e2r {

bool pushHeld(HeldQueue& q, std::uint8_t b) {
    if (q.count == q.bytes.size())
        return false;
    q.bytes[(q.start + q.count) % q.bytes.size()] = b;
    ++q.count;
    return true;
}

bool popHeld(HeldQueue& q, std::uint8_t& b) {
    if (q.count == 0)
        return false;
    b = q.bytes[q.start];
    q.start = (q.start + 1) % q.bytes.size();
    --q.count;
    return true;
}

namespace {

struct Line {
    const LineEditing& editing;
    EchoSink echo;
    void* context;
    std::uint8_t* bytes;
    std::size_t length = 0;

    void show(const char* text, std::size_t n) const {
        echo(context, reinterpret_cast<const std::uint8_t*>(text), n);
    }
};

bool isControl(std::uint8_t b) {
    return b < 0x20 || b == 0x7F;
}

// What the line discipline's word erase counts as part of a word: letters and digits, ASCII
// and Latin-1, and the underscore.
bool isWordByte(std::uint8_t b) {
    const bool ascii =
        (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
    return ascii || (b >= 0xC0 && b != 0xD7 && b != 0xF7);
}

bool isEditChar(int key, std::uint8_t b) {
    return key != NoEditChar && key == b;
}

// `lineEnd`: a 10 that the line discipline treats as a line end shows as itself, not as ^J.
void echoByte(const Line& line, std::uint8_t b, bool lineEnd = false) {
    if (!line.editing.echo)
        return;
    if (line.editing.echoControl && isControl(b) && b != '\t' && !lineEnd) {
        // ^X, so that an escape sequence typed ahead moves no cursor.
        const std::uint8_t shown[2] = {'^', static_cast<std::uint8_t>(b ^ 0x40)};
        line.echo(line.context, shown, 2);
        return;
    }
    line.echo(line.context, &b, 1);
}

enum class Erase { Char, Word, Line };

// Takes the last character off the line: false when nothing is left to take.
bool eraseOneChar(Line& line, Erase kind, bool& seenWordBytes) {
    const LineEditing& e = line.editing;
    std::size_t head = line.length;
    std::uint8_t b = 0;
    do {
        b = line.bytes[--head];
    } while (e.utf8 && (b & 0xC0) == 0x80 && head > 0);
    if (e.utf8 && (b & 0xC0) == 0x80)
        return false; // only the tail of a character is left: not erased in part
    if (kind == Erase::Word) {
        if (isWordByte(b))
            seenWordBytes = true;
        else if (seenWordBytes)
            return false; // the white space or punctuation before the word stays
    }
    line.length = head;
    if (!e.echo)
        return true;
    if (kind == Erase::Char && !e.echoErase) {
        echoByte(line, static_cast<std::uint8_t>(e.erase));
        return true;
    }
    // A control byte was shown as two columns with ECHOCTL, as none without it.
    if (isControl(b) && b != '\t' && e.echoControl)
        line.show("\b \b", 3);
    if (!isControl(b) || b == '\t' || e.echoControl)
        line.show("\b \b", 3);
    return true;
}

void erase(Line& line, Erase kind) {
    const LineEditing& e = line.editing;
    if (line.length == 0)
        return;
    if (kind == Erase::Line && (!e.echo || !e.echoKill || !e.echoKillErase || !e.echoErase)) {
        // The line goes at once; the echo shows the kill character instead of erasing.
        line.length = 0;
        if (!e.echo)
            return;
        echoByte(line, static_cast<std::uint8_t>(e.kill));
        if (e.echoKill)
            line.show("\n", 1);
        return;
    }
    bool seenWordBytes = false;
    while (line.length > 0 && eraseOneChar(line, kind, seenWordBytes)) {
        if (kind == Erase::Char)
            return;
    }
}

} // namespace

HeldLine takeHeldLine(const LineEditing& editing, HeldSource next, EchoSink echo, void* context,
                      std::uint8_t* into, std::size_t capacity) {
    Line line{editing, echo, context, into};
    std::uint8_t b = 0;
    while (line.length < capacity && next(context, b)) {
        // A line end in canonical mode, and the 10 that Enter's 13 became, show as themselves.
        bool lineEnd = b == '\n' && editing.canonical;
        if (b == '\r' && editing.crToNewline) {
            b = '\n';
            lineEnd = true;
        }
        if (editing.canonical) {
            if (isEditChar(editing.erase, b)) {
                erase(line, Erase::Char);
                continue;
            }
            if (editing.extended && isEditChar(editing.wordErase, b)) {
                erase(line, Erase::Word);
                continue;
            }
            if (isEditChar(editing.kill, b)) {
                erase(line, Erase::Line);
                continue;
            }
            if (b != '\n' && isEditChar(editing.endOfFile, b))
                return HeldLine{line.length, true}; // ends the line, itself neither taken nor shown
        }
        into[line.length++] = b;
        echoByte(line, b, lineEnd);
        if (b == '\n')
            break;
    }
    return HeldLine{line.length, false};
}

} // namespace e2r
