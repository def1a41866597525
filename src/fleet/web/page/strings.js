// Every text the page shows of its own, in one place (English). Texts that depend on
// numbers are functions; a module's own strings (names) are never part of these.

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const bytesText = (n) => (n >= 1048576 && n % 1048576 === 0 ? `${n / 1048576} MiB (${n} bytes)` : `${n} bytes`);

export const S = {
  title: 'e2r-fleet',
  noToken:
    'This page needs the address that "e2r-fleet serve" printed, with its #token=… part. ' +
    'Open that address (copy the whole line); nothing was loaded.',
  tokenRefused:
    'The server refused this page\'s token. Open the address that "e2r-fleet serve" printed ' +
    'when it started (a restarted server has a new token).',
  serverGone: 'The server is not answering. Is "e2r-fleet serve" still running? ' +
    'This page reconnects by itself once it answers again.',
  serverGoneShort: 'the server is not answering',
  eventsConnecting: 'connecting…',
  eventsLive: 'live',
  eventsLost: 'not answering: trying again…',
  bodyTooLarge: (limit) => `The server takes at most ${bytesText(limit)} in one request; ` +
    'split the plan or the backup into smaller files.',
  busyWithPlan: (busy) => 'The server is applying a plan' +
    (busy && busy.total ? ` (${busy.done} of ${busy.total} done)` : '') +
    ': it fetches this record once the plan has ended.',
  skipToMain: 'Skip to the content',

  views: {
    inventory: 'Inventory',
    plans: 'Plans',
    commission: 'Commission',
    journals: 'Backups and journals',
    doctor: 'Doctor',
  },
  mainNav: 'Views',

  // Inventory
  inventoryHeading: 'Inventory',
  rescan: 'Rescan',
  rangesLabel: 'Sweep ranges',
  rangesHint: 'Addresses or CIDR ranges behind routers, separated by spaces or commas, e.g. 172.16.9.0/24 ' +
    '(a /16 at most; a wider one is given to the server at its start with --range … --force)',
  rangesOfServer: (ranges) => `the server sweeps ${ranges.join(', ')} on every scan`,
  filterLabel: 'Filter',
  filterHint: 'Matches any column, e.g. eth1, 192.168.7, duplicate',
  selectAll: 'Select every module shown',
  selectRow: (name, ip) => `Select ${name || 'the module'} at ${ip}`,
  exportSelection: 'Export the selection as a plan',
  planFromSelection: 'Start a plan from the selection',
  readRecords: 'Read every record',
  readRecordsHint: 'Fetches every module\'s whole record (mode, port, remote end, rate, DHCP)',
  readingRecords: 'reading every record…',
  recordsRead: (n) => `${plural(n, 'record', 'records')} read`,
  noSelection: 'Select modules in the table first.',
  openModule: (name, ip) => `Open ${name || 'the module'} at ${ip}`,
  unnamed: '(no name)',
  columns: {
    select: 'Select',
    name: 'Name',
    ip: 'IP',
    mac: 'MAC',
    interface: 'Interface',
    source: 'Source',
    mode: 'Mode',
    port: 'Port',
    remote: 'Remote end',
    baud: 'Rate',
    dhcp: 'DHCP',
    problems: 'Problems',
  },
  sortBy: (label) => `Sort by ${label}`,
  problems: {
    // The words of the command line and of every result: one word for one thing.
    'duplicate-ip': 'duplicate-ip',
    'duplicate-mac': 'duplicate-mac',
    'outside-subnet': 'outside-subnet',
    'address-mismatch': 'address-mismatch',
    dhcp: 'dhcp',
  },
  problemHelp: {
    'duplicate-ip': 'Two or more MACs answered from this address: neither is fetched nor stored by address.',
    'duplicate-mac': 'This MAC answered from two or more addresses.',
    'outside-subnet': 'The module is not in the subnet of the interface its reply came on.',
    'address-mismatch': 'The reply came from another address than the one the module carries.',
    dhcp: 'The module takes its address by DHCP.',
  },
  mismatchFrom: (from) => `replies from ${from}`,
  groupOf: (ip, n) => `${n} modules answer at ${ip}`,
  noModules: 'No modules found yet.',
  noMatch: 'No module matches the filter.',
  counts: (modules, interfaces, ranges, withProblems) => {
    let text = `${plural(modules, 'module', 'modules')} on ${plural(interfaces, 'interface', 'interfaces')}`;
    if (ranges > 0) text += ` and ${plural(ranges, 'range', 'ranges')}`;
    return `${text}, ${withProblems} with problems`;
  },
  shown: (shown, all) => `showing ${shown} of ${plural(all, 'row', 'rows')}`,
  selected: (n) => `${n} selected`,
  scanning: (interfaces, modules, seconds) =>
    `scanning ${interfaces.length ? interfaces.join(', ') : 'every interface'}: ` +
    `${plural(modules, 'module', 'modules')}, ${seconds.toFixed(1)} s`,
  scannedAt: (when, modules) => `scanned ${when}: ${plural(modules, 'module', 'modules')}`,
  neverScanned: 'no scan yet',
  loadingModules: 'asking the server for its modules…',
  scanRefused: 'The scan was refused',

  // A module
  moduleHeading: (name) => `Module ${name}`,
  backToInventory: 'Back to the inventory',
  loadingRecord: 'Fetching the record…',
  recordFailed: 'The record could not be fetched',
  fields: {
    name: 'Name',
    mode: 'Mode',
    dhcp: 'DHCP',
    ip: 'IP address',
    mask: 'Mask',
    gateway: 'Gateway',
    port: 'Port',
    'remote-ip': 'Remote IP',
    'remote-port': 'Remote port',
    baud: 'Rate (bit/s)',
    mac: 'MAC',
  },
  fieldHints: {
    name: 'At most 16 bytes',
    mode: 'udp, tcp-server or tcp-client',
    ip: 'Four parts 0 to 255',
    port: '0 to 65535',
    'remote-port': '0 to 65535',
    baud: 'One of the eight rates a module has',
    mac: 'Six bytes, or three for the last three',
  },
  unknownValue: (v) => `unknown (${v})`,
  on: 'on',
  off: 'off',
  store: 'Store',
  storeNow: 'Store now',
  cancel: 'Cancel',
  reload: 'Fetch again',
  download: 'Download the record',
  nothingChanged: 'No field was changed.',
  reviewHeading: 'Changes to store',
  diffField: 'Field',
  diffOld: 'Old',
  diffNew: 'New',
  alreadyEqual: 'The module already holds these values: nothing to store.',
  dryRunRefused: 'The dry run failed: nothing can be stored. Change the values and try again.',
  resultChanged: 'changed and read back',
  resultUnchanged: 'unchanged: the module already held these values',
  resultFailed: (reason) => `failed: ${reason || 'no reason given'}`,
  resultNotFound: (reason) => (reason && reason !== 'not found' ? `not-found: ${reason}` : 'not-found'),
  clash: (message) => `Refused: ${message}`,
  rawHeading: 'The 48 bytes',
  historyHeading: 'In journals',
  noHistory: 'No journal holds this module.',
  recordHeading: 'Record',

  // Plans
  plansHeading: 'Plans',
  planText: 'Plan (CSV with a header row, or JSON)',
  planFile: 'Choose a plan file',
  planDrop: 'or drop a CSV or JSON file here',
  dryRun: 'Dry run',
  apply: 'Apply',
  planEmpty: 'Write, choose or drop a plan first.',
  planChecked: (counts) => `dry run: ${counts}`,
  planRefused: 'The plan is refused as a whole (see the failed rows): Apply would store nothing. Mend the plan and check it again.',
  applying: (done, all, failed) => `applying: ${done} of ${all} done` + (failed ? `, ${failed} failed` : ''),
  applied: (counts) => `applied: ${counts}`,
  stop: 'Stop',
  stopping: 'stopping: the stores under way finish and are read back; nothing new starts…',
  stoppedNote: (notAttempted) => `Stopped: ${plural(notAttempted, 'module was', 'modules were')} not attempted ` +
    'and are left as they were.',
  failedLine: (row, name) => `${name ? `${name} ` : ''}${row.mac || row.ip || ''}: ${row.reason || row.result}`,
  failuresHeading: 'Failures so far',
  journal: 'Journal',
  rollBack: 'Roll back',
  rollBackNow: 'Roll back now',
  rollBackHeading: 'Roll-back (dry run)',
  planChanged: 'The plan was edited after its dry run: run the dry run again.',
  resultCols: { name: 'Name', mac: 'MAC', ip: 'IP', result: 'Result', fields: 'Fields', changes: 'Changes', reason: 'Reason' },
  changeLine: (field, from, to) => `${field}: ${from} → ${to}`,
  // A result's word as the command line writes it.
  results: {
    changed: 'changed',
    unchanged: 'unchanged',
    failed: 'failed',
    'not-found': 'not-found',
    'would-change': 'would-change',
    pending: 'waiting',
    'not-attempted': 'not-attempted',
    'not-yet-seen': 'not-yet-seen',
  },

  // Backups and journals
  journalsHeading: 'Backups and journals',
  backupAll: 'Back up every module',
  backingUp: 'backing up every module…',
  backupSaved: (name) => `saved as ${name}`,
  backupMissing: (name, count, macs) =>
    `saved as ${name}, without ${count} module${count === 1 ? '' : 's'} that gave no record${macs.length ? `: ${macs.join(', ')}` : ''}`,
  journalsList: 'Journals',
  refresh: 'Refresh',
  journalCols: { name: 'Name', time: 'Time', modules: 'Modules', actions: 'Actions' },
  restoreDry: 'Restore (dry run first)',
  restoreNow: 'Restore now',
  restoreFile: 'Restore from a backup file',
  restoreHeading: (name) => `Restore of ${name}`,
  restoreDone: (name) => `Restored from ${name}`,
  noJournals: 'No journal yet.',
  moreModules: (n) => `and ${n} more`,
  badFile: (why) => `The file is not a backup: ${why}`,

  // Doctor
  doctorHeading: 'Doctor',
  runChecks: 'Run the checks',
  verdictOk: 'OK',
  verdictProblem: 'problem',
  verdictNote: 'note',
  remedy: 'Remedy',
  checks: {
    interfaces: 'Interfaces',
    targets: 'Search addresses',
    port: 'UDP port 1022',
    buffer: 'Receive buffer',
    arrival: 'Arrival interface',
    capability: 'Capability to bind the port',
    firewall: 'Firewall',
    protocol: 'The protocol',
  },
  noInterfaces: 'No interface is up: a scan has nowhere to search.',
  interfaceLine: (i) => `${i.name}: ${i.address}/${i.mask}, ${i.up ? 'up' : 'down'}${i.loopback ? ', loopback' : ''}`,
  portFree: 'can be bound',
  bufferLine: (granted, requested) => `${granted} bytes granted of ${requested} asked`,
  bufferSmall: 'A burst of replies may be dropped; the scan reports what was lost.',
  arrivalKnown: 'replies are matched to the interface they came on',
  arrivalUnknown: 'the arrival interface of a reply is not known',
  capabilityYes: 'the program may bind ports below 1024',
  capabilityNo: 'the program may not bind ports below 1024',

  // Common
  working: 'working…',

  commissionThese: 'Commission these',
  sharedAddressHint: (ip) => `Several modules answer at ${ip} (new units at their factory address?): ` +
    'none can be read or set alone there. Commissioning gives each an address of its own.',
  planSharedHint: 'Some modules share one address (new units?): an apply cannot reach them one ' +
    'by one. Commissioning can, through a pin of the address to each MAC.',
  commissionHeading: 'Commission new units',
  commissionIntro: 'New units answer at one shared address (their factory address). Give each an ' +
    'address and a name of its own: type them, paste lines from a spreadsheet (MAC, address, name; ' +
    'tab or comma separated) or read a plan file. The server reaches each unit alone through a pin ' +
    'of the shared address to its MAC, checks every address for clashes first, and writes a journal ' +
    'that puts the units back.',
  commissionCols: { mac: 'MAC', at: 'now at', ip: 'new address', name: 'new name' },
  commissionColMac: 'MAC',
  commissionColAt: 'now at',
  commissionColIp: 'new address',
  commissionColName: 'new name',
  commissionNewIp: (mac) => `new address of ${mac}`,
  commissionNewName: (mac) => `new name of ${mac}`,
  commissionAdd: 'Add a unit',
  commissionFile: 'Read a plan file',
  commissionPaste: 'Paste from a spreadsheet',
  commissionFill: 'Fill the table',
  commissionOf: (ip, n) => `${plural(n, 'unit', 'units')} at ${ip}: give each an address of its own`,
  commissionFilled: (n) => `${plural(n, 'line', 'lines')} read into the table`,
  commissionNothingRead: 'No line with a MAC address was found (MAC, address, name a line).',
  commissionBadText: (why) => `The text is no plan: ${why}`,
  commissionNoUnits: 'The table has no unit: open it from a shared address in the inventory, or add one.',
  commissionRefused: 'Refused: nothing would be stored (see below). Mend the addresses and check again.',
  commissionNow: 'Commission now',
  commissionResults: 'Commissioned',
  commissioned: (counts) => `commissioned: ${counts}`,
  remedy: (text) => `What to do: ${text}`,
  stepWords: { pinned: 'pinned', fetched: 'fetched', stored: 'stored', seen: 'seen at', unpinned: 'unpinned', failed: 'failed' },
  unitSteps: (mac, steps, to, reason) => `${mac}: ` + steps.map((step) =>
    (step === 'seen' ? `seen at ${to}` : step)).join(', ') + (reason ? `: ${reason}` : ''),
  utc: 'UTC',
};
