-- Wireshark dissector for the UDP protocol of Ethernet to RS232 modules, as e2r-config
-- and e2r-sim speak it: modules take requests on UDP port 1021, the tool sends from and
-- receives on port 1022. See docs/protocol.md.
--
-- A 0-byte datagram reaches no dissector: Wireshark hands empty UDP payloads to none.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (or run
-- `tshark -X lua_script:e2r.lua ...`). Display filters: e2r, e2r.kind == "ConfigReply",
-- e2r.ip == 192.168.7.50, e2r.board_port == 1021, e2r.dhcp == 1 ...

local ModulePort = 1021
local LocalPort = 1022

local e2r = Proto("e2r", "Ethernet to RS232 module protocol")

local ModeNames = { [1] = "UDP", [2] = "TCP server", [3] = "TCP client" }
local BaudNames = {
    [0] = "1200 bit/s", [1] = "2400 bit/s", [2] = "4800 bit/s", [3] = "9600 bit/s",
    [4] = "19200 bit/s", [5] = "38400 bit/s", [6] = "57600 bit/s", [7] = "115200 bit/s",
}

local f = {
    kind = ProtoField.string("e2r.kind", "Datagram"),
    code = ProtoField.uint8("e2r.code", "Code", base.HEX),
    name = ProtoField.string("e2r.name", "Module name"),
    ip = ProtoField.ipv4("e2r.ip", "IP address"),
    mask = ProtoField.ipv4("e2r.mask", "Mask"),
    gateway = ProtoField.ipv4("e2r.gateway", "Gateway"),
    board_port = ProtoField.uint16("e2r.board_port", "Board port", base.DEC),
    mac = ProtoField.string("e2r.mac", "MAC address"),
    remote_ip = ProtoField.ipv4("e2r.remote_ip", "Remote IP address"),
    remote_port = ProtoField.uint16("e2r.remote_port", "Remote port", base.DEC),
    mode = ProtoField.uint8("e2r.mode", "Connection mode", base.DEC, ModeNames),
    baud = ProtoField.uint8("e2r.baud", "Baud index", base.DEC, BaudNames),
    dhcp_flags = ProtoField.uint8("e2r.dhcp_flags", "DHCP flags", base.HEX),
    dhcp = ProtoField.bool("e2r.dhcp", "DHCP", 8, { "enabled", "disabled" }, 0x01),
    reserved = ProtoField.bytes("e2r.reserved", "Reserved"),
}
e2r.fields = { f.kind, f.code, f.name, f.ip, f.mask, f.gateway, f.board_port, f.mac,
               f.remote_ip, f.remote_port, f.mode, f.baud, f.dhcp_flags, f.dhcp, f.reserved }

local bad_length = ProtoExpert.new("e2r.bad_length.expert",
    "Length fits no datagram of this protocol", expert.group.MALFORMED, expert.severity.WARN)
local bad_code = ProtoExpert.new("e2r.bad_code.expert",
    "Unknown code for a datagram of this length", expert.group.MALFORMED,
    expert.severity.WARN)
e2r.experts = { bad_length, bad_code }

-- The MAC address as the tool shows it: six decimal bytes joined by dots.
local function decimal_mac(range)
    local parts = {}
    for i = 0, 5 do parts[#parts + 1] = tostring(range(i, 1):uint()) end
    return table.concat(parts, ".")
end

local function add_mac(tree, range)
    local text = decimal_mac(range)
    tree:add(f.mac, range, text)
    return text
end

-- The 26-byte answer to a search: name, address, MAC.
local function dissect_summary(buf, tree)
    local sub = tree:add(e2r, buf(0, 26), "Module summary")
    sub:add(f.name, buf(0, 16))
    sub:add(f.ip, buf(16, 4))
    add_mac(sub, buf(20, 6))
    return string.format("%s %s", buf(16, 4):ipv4(), buf(0, 16):string())
end

-- The 48-byte configuration record, starting at `at` in the datagram.
local function dissect_config(buf, at, tree)
    local sub = tree:add(e2r, buf(at, 48), "Module configuration")
    sub:add(f.name, buf(at, 16))
    sub:add(f.ip, buf(at + 16, 4))
    sub:add(f.mask, buf(at + 20, 4))
    sub:add(f.gateway, buf(at + 24, 4))
    sub:add_le(f.board_port, buf(at + 28, 2))
    add_mac(sub, buf(at + 30, 6))
    sub:add(f.remote_ip, buf(at + 36, 4))
    sub:add_le(f.remote_port, buf(at + 40, 2))
    sub:add(f.mode, buf(at + 42, 1))
    sub:add(f.baud, buf(at + 43, 1))
    local flags = sub:add(f.dhcp_flags, buf(at + 44, 1))
    flags:add(f.dhcp, buf(at + 44, 1))
    sub:add(f.reserved, buf(at + 45, 3))
    return string.format("%s %s", buf(at + 16, 4):ipv4(), buf(at, 16):string())
end

-- What a datagram is, from its direction (to a module or to the tool), its length and its
-- first byte. Returns the kind's name, or nil and the expert info that fits.
local function kind_of(to_module, length, first)
    if to_module then
        if length == 1 and first == 0x76 then return "SearchRequest" end
        if length == 1 and first == 0x88 then return "FetchRequest" end
        if length == 49 and first == 0x9a then return "StoreRequest" end
        if length == 1 or length == 49 then return nil, bad_code end
    else
        if length == 26 then return "SearchReply" end
        if length == 48 then return "ConfigReply" end
        if length == 1 and first == 0xab then return "StoreAck" end
        if length == 1 then return nil, bad_code end
    end
    return nil, bad_length
end

function e2r.dissector(buf, pinfo, tree)
    local length = buf:len()
    -- The tool sends every request from port 1022 and gets every reply there; a module
    -- may answer from a port other than 1021.
    local to_module
    if pinfo.src_port == LocalPort then
        to_module = true
    elseif pinfo.dst_port == LocalPort then
        to_module = false
    else
        to_module = pinfo.dst_port == ModulePort
    end
    pinfo.cols.protocol = "E2R"
    local root = tree:add(e2r, buf(), "Ethernet to RS232 module protocol")
    local first = length > 0 and buf(0, 1):uint() or nil
    local kind, problem = kind_of(to_module, length, first)
    if not kind then
        local what = to_module and "request" or "reply"
        root:add(f.kind, "unknown " .. what)
        if first and problem == bad_code then root:add(f.code, buf(0, 1)) end
        local why = problem == bad_code and "unknown code" or "its length fits no kind"
        root:add_proto_expert_info(problem, string.format("%d-byte %s: %s", length, what, why))
        pinfo.cols.info = string.format("Unknown %s, %d bytes", what, length)
        return length
    end
    root:add(f.kind, kind)
    local info = kind
    if kind == "SearchReply" then
        info = info .. " " .. dissect_summary(buf, root)
    elseif kind == "ConfigReply" then
        info = info .. " " .. dissect_config(buf, 0, root)
    else
        root:add(f.code, buf(0, 1))
        if kind == "StoreRequest" then info = info .. " " .. dissect_config(buf, 1, root) end
    end
    pinfo.cols.info = info
    return length
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(ModulePort, e2r)
udp_port:add(LocalPort, e2r)
