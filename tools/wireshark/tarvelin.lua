-- The TARVELIN print service for Wireshark and tshark: raw Ethernet frames of type
-- 0x8086, one command each, behind a 7-byte header (cmd, seq and len, both
-- little-endian).
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (personal) or to the global
-- Lua plugin folder (`tshark -G folders` names both), or load it once with
-- `tshark -X lua_script:tarvelin.lua`.
--
-- Codes 0 to 2 are print data from a client, and also the port of a query reply. A frame
-- with such a code is a query reply when the station it goes to asked a QUERY with its
-- seq, or, with no such QUERY in the capture, when it has the reply's shape (len 107,
-- 200 bytes, the zero byte behind the names).

local tarvelin = Proto("tarvelin", "TARVELIN print service")

local HEADER = 7 -- bytes from cmd to the payload
local DATA_MAX = 1493
local QUERY_PAYLOAD = 107
local SCREEN_PAYLOAD = 1121
local SCREEN_ROWS = 14
local COLUMNS = 80

local QUERY, SCREEN_REQUEST = 3, 7
local NOT_FOUND, ACK, SCREEN_REPLY, BUSY, HOLD = 8, 9, 10, 11, 12

local cmd_names = {
    [0] = "PRINT_DATA", [1] = "PRINT_DATA", [2] = "PRINT_DATA", [3] = "QUERY",
    [4] = "CANCEL", [5] = "CANCEL", [6] = "CANCEL", [7] = "SCREEN_REQUEST",
    [8] = "NOT_FOUND", [9] = "ACK", [10] = "SCREEN_REPLY", [11] = "BUSY", [12] = "HOLD",
}
local port_names = { [1] = "lpt1", [2] = "lpt2", [3] = "lpt3" }
local kinds = {
    [1] = "print data", [2] = "query", [3] = "query reply", [4] = "cancel",
    [5] = "screen request", [6] = "screen reply", [7] = "ACK", [8] = "BUSY", [9] = "HOLD",
    [10] = "unknown",
}
local K_DATA, K_QUERY, K_QREPLY, K_CANCEL, K_SREQ, K_SREPLY, K_ACK, K_BUSY, K_HOLD, K_UNKNOWN =
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10

local f = {
    cmd = ProtoField.uint8("tarvelin.cmd", "Command", base.DEC, cmd_names),
    kind = ProtoField.uint8("tarvelin.kind", "Kind", base.DEC, kinds),
    port = ProtoField.uint8("tarvelin.port", "Port", base.DEC, port_names),
    seq = ProtoField.uint32("tarvelin.seq", "Sequence number", base.DEC),
    len = ProtoField.uint16("tarvelin.len", "Length", base.DEC),
    data = ProtoField.bytes("tarvelin.data", "Data"),
    name = ProtoField.string("tarvelin.name", "Printer name"),
    names = ProtoField.string("tarvelin.names", "Port names"),
    port_name = ProtoField.string("tarvelin.port_name", "Printer name"),
    buffered = ProtoField.uint16("tarvelin.buffered", "Buffered", base.DEC),
    reserved = ProtoField.uint16("tarvelin.reserved", "Reserved", base.DEC),
    free_buffers = ProtoField.uint16("tarvelin.free_buffers", "Free buffers", base.DEC),
    owner = ProtoField.string("tarvelin.owner", "Owner address"),
    owner_name = ProtoField.string("tarvelin.owner_name", "Owner name"),
    busy_text = ProtoField.string("tarvelin.busy_text", "Text"),
    screen_row = ProtoField.string("tarvelin.screen_row", "Row"),
    unused = ProtoField.bytes("tarvelin.unused", "Unused"),
    request_in = ProtoField.framenum("tarvelin.request_in", "Request in frame", base.NONE,
        frametype.REQUEST),
    response_in = ProtoField.framenum("tarvelin.response_in", "Answered in frame", base.NONE,
        frametype.RESPONSE),
    time = ProtoField.relative_time("tarvelin.time", "Time since request"),
}
tarvelin.fields = {
    f.cmd, f.kind, f.port, f.seq, f.len, f.data, f.name, f.names, f.port_name, f.buffered,
    f.reserved, f.free_buffers, f.owner, f.owner_name, f.busy_text, f.screen_row, f.unused,
    f.request_in, f.response_in, f.time,
}

local e = {
    runt = ProtoExpert.new("tarvelin.runt", "Runt: shorter than the 21-byte header",
        expert.group.MALFORMED, expert.severity.ERROR),
    len_beyond = ProtoExpert.new("tarvelin.len_beyond", "len runs beyond the frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    len_max = ProtoExpert.new("tarvelin.len_max", "len above 1493",
        expert.group.MALFORMED, expert.severity.ERROR),
    unknown = ProtoExpert.new("tarvelin.unknown_cmd", "Unknown command",
        expert.group.UNDECODED, expert.severity.WARN),
    reply_size = ProtoExpert.new("tarvelin.reply_size", "Reply of the wrong size",
        expert.group.MALFORMED, expert.severity.ERROR),
    no_zero = ProtoExpert.new("tarvelin.no_zero", "Text without its zero byte",
        expert.group.MALFORMED, expert.severity.WARN),
}
tarvelin.experts = { e.runt, e.len_beyond, e.len_max, e.unknown, e.reply_size, e.no_zero }

-- Code page 437 as the PC's screen shows it: 0x00 blank, the control range as glyphs.
local cp437 = {}
do
    local low = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
    local high = "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»" ..
        "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀" ..
        "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\194\160"
    local i = 0
    for g in low:gmatch("[\1-\127\194-\244][\128-\191]*") do
        cp437[i] = g
        i = i + 1
    end
    for c = 0x20, 0x7E do cp437[c] = string.char(c) end
    cp437[0x7F] = "⌂"
    i = 0x80
    for g in high:gmatch("[\1-\127\194-\244][\128-\191]*") do
        cp437[i] = g
        i = i + 1
    end
    assert(cp437[0x1F] == "▼" and cp437[0xFF] == "\194\160", "cp437 table")
end

local function cp437_text(bytes)
    local out = {}
    for i = 1, #bytes do out[i] = cp437[bytes:byte(i)] end
    return table.concat(out)
end

-- Per capture: the requests by client, seq and the kind of answer they wait for; the
-- links found on the first pass, by frame number.
local requests, links, answered, frame_kind = {}, {}, {}, {}

function tarvelin.init()
    requests, links, answered, frame_kind = {}, {}, {}, {}
end

local function key(station, seq, class)
    return tostring(station) .. "|" .. seq .. "|" .. class
end

-- The text up to its zero byte within `range`, and whether the zero byte was there.
local function text_in(range)
    local raw = range:raw()
    local z = raw:find("\0", 1, true)
    if z then return raw:sub(1, z - 1), true, z end
    return raw, false, #raw
end

local function trim(s)
    return (s:gsub(" +$", ""))
end

-- `empty`: the label of a text that is all zero bytes.
local function add_text(tree, field, buf, at, max, empty)
    local avail = math.min(max, buf:len() - at)
    if avail <= 0 then return "" end
    local text, zero, n = text_in(buf(at, avail))
    local item = (text == "" and empty) and tree:add(field, buf(at, n), text, empty) or
        tree:add(field, buf(at, n), text)
    if not zero then item:add_proto_expert_info(e.no_zero) end
    return text
end

local function dissect_query_reply(buf, tree, cmd)
    local p = buf:len() - HEADER
    local name = nil
    if cmd <= 2 and p >= 10 * (cmd + 1) then
        name = trim(buf(HEADER + 10 * cmd, 10):raw())
        tree:add(f.name, buf(HEADER + 10 * cmd, 10), name)
    end
    local t = tree:add(tarvelin, buf(HEADER, math.min(p, QUERY_PAYLOAD)), "Query reply")
    if p >= 31 then
        t:add(f.names, buf(HEADER, 30))
        for i = 0, 2 do
            local nm = trim(buf(HEADER + 10 * i, 10):raw())
            local pt = t:add(tarvelin, buf(HEADER + 10 * i, 10), "lpt" .. (i + 1) .. ": " .. nm)
            pt:add(f.port_name, buf(HEADER + 10 * i, 10), nm)
            if p >= 43 then
                pt:add_le(f.buffered, buf(HEADER + 31 + 2 * i, 2))
                pt:add_le(f.reserved, buf(HEADER + 37 + 2 * i, 2))
            end
        end
    end
    if p >= 45 then t:add_le(f.free_buffers, buf(HEADER + 43, 2)) end
    if p >= 63 then add_text(t, f.owner, buf, HEADER + 45, 18, "Owner address: none") end
    if p >= 96 then add_text(t, f.owner_name, buf, HEADER + 85, 11, "Owner name: none") end
    return name
end

local function dissect_screen(buf, tree)
    local p = buf:len() - HEADER
    local rows = math.min(SCREEN_ROWS, math.floor(p / COLUMNS))
    local t = tree:add(tarvelin, buf(HEADER, rows * COLUMNS), "Screen, " .. rows .. " rows")
    for r = 0, rows - 1 do
        local range = buf(HEADER + r * COLUMNS, COLUMNS)
        t:add(f.screen_row, range, cp437_text(range:raw()))
    end
end

-- Which kind of frame this is; the codes 0 to 2 are told apart by the QUERY they answer.
local function classify(pinfo, buf, cmd, seq, len)
    if cmd <= 2 then
        if requests[key(pinfo.dl_dst, seq, "query")] then return K_QREPLY end
        local shape = len == QUERY_PAYLOAD and buf:len() == HEADER + 179 and
            buf(HEADER + 30, 1):uint() == 0
        return shape and K_QREPLY or K_DATA
    end
    if cmd == QUERY then return K_QUERY end
    if cmd <= 6 then return K_CANCEL end
    if cmd == SCREEN_REQUEST then return K_SREQ end
    if cmd == NOT_FOUND then return K_QREPLY end
    if cmd == ACK then return K_ACK end
    if cmd == SCREEN_REPLY then return K_SREPLY end
    if cmd == BUSY then return K_BUSY end
    if cmd == HOLD then return K_HOLD end
    return K_UNKNOWN
end

local request_class = { [K_DATA] = "data", [K_QUERY] = "query", [K_CANCEL] = "screen",
    [K_SREQ] = "screen" }
local answer_classes = { [K_ACK] = { "data" }, [K_BUSY] = { "data" }, [K_QREPLY] = { "query" },
    [K_SREPLY] = { "screen" }, [K_HOLD] = { "data", "query", "screen" } }

-- First pass only: remembers requests, links answers to the latest request they fit.
local function link(pinfo, kind, seq, extra)
    if request_class[kind] then
        requests[key(pinfo.dl_src, seq, request_class[kind])] =
            { number = pinfo.number, time = pinfo.abs_ts, name = extra }
        return
    end
    local best = nil
    for _, class in ipairs(answer_classes[kind] or {}) do
        local r = requests[key(pinfo.dl_dst, seq, class)]
        if r and (not best or r.number > best.number) then best = r end
    end
    if best then
        links[pinfo.number] = { number = best.number, delta = pinfo.abs_ts - best.time,
            name = best.name }
        answered[best.number] = answered[best.number] or pinfo.number
    end
end

-- The send length and len a reply must have; nil where either may vary.
local reply_sizes = { [K_ACK] = { 60, 0 }, [K_HOLD] = { 60, 0 }, [K_BUSY] = { 200 },
    [K_QREPLY] = { 200, QUERY_PAYLOAD }, [K_SREPLY] = { 1514, SCREEN_PAYLOAD } }

function tarvelin.dissector(buf, pinfo, root)
    pinfo.cols.protocol = "TARVELIN"
    local tree = root:add(tarvelin, buf())
    if buf:len() < HEADER then
        tree:add_proto_expert_info(e.runt, "Runt: " .. (buf:len() + 14) ..
            " bytes, shorter than the 21-byte header")
        pinfo.cols.info = "runt of " .. (buf:len() + 14) .. " bytes"
        return buf:len()
    end
    local cmd = buf(0, 1):uint()
    local seq = buf(1, 4):le_uint()
    local len = buf(5, 2):le_uint()
    local avail = buf:len() - HEADER

    if not pinfo.visited then
        frame_kind[pinfo.number] = classify(pinfo, buf, cmd, seq, len)
    end
    local kind = frame_kind[pinfo.number] or classify(pinfo, buf, cmd, seq, len)

    -- Answers are linked before their text is made (a NOT_FOUND names the printer asked).
    if not pinfo.visited and not request_class[kind] then link(pinfo, kind, seq) end

    local label = nil
    if kind == K_QREPLY and cmd <= 2 then
        label = "Command: " .. cmd .. " (query reply: printer on lpt" .. (cmd + 1) .. ")"
    end
    local cmd_item = label and tree:add(f.cmd, buf(0, 1), cmd, label) or tree:add(f.cmd, buf(0, 1))
    tree:add(f.kind, buf(0, 1), kind):set_generated()
    local port_no = cmd <= 2 and cmd + 1 or cmd - 3
    if kind == K_DATA or kind == K_CANCEL or (kind == K_QREPLY and cmd <= 2) then
        tree:add(f.port, buf(0, 1), port_no):set_generated()
    end
    tree:add_le(f.seq, buf(1, 4))
    local len_item = tree:add_le(f.len, buf(5, 2))
    if len > DATA_MAX then len_item:add_proto_expert_info(e.len_max) end
    -- Requests other than print data carry no len that counts; their replies do.
    local len_counts = kind == K_DATA or kind == K_BUSY or kind == K_QREPLY or kind == K_SREPLY
    if len_counts and len > avail then
        len_item:add_proto_expert_info(e.len_beyond, "len " .. len .. " runs beyond the frame (" ..
            avail .. " payload bytes)")
    end
    if kind == K_UNKNOWN then cmd_item:add_proto_expert_info(e.unknown) end

    local info
    local port = "lpt" .. port_no
    local extra = nil
    local used = HEADER + math.min(len, avail)
    if kind == K_DATA then
        if len > 0 and avail > 0 then tree:add(f.data, buf(HEADER, math.min(len, avail))) end
        info = "PRINT_DATA " .. port .. " seq " .. seq .. " len " .. len
    elseif kind == K_QUERY then
        extra = add_text(tree, f.name, buf, HEADER, avail)
        info = "QUERY " .. extra
        used = buf:len()
    elseif kind == K_CANCEL then
        info = "CANCEL " .. port .. " seq " .. seq
        used = HEADER
    elseif kind == K_SREQ then
        info = "SCREEN_REQUEST seq " .. seq
        used = HEADER
    elseif kind == K_QREPLY then
        local name = dissect_query_reply(buf, tree, cmd)
        if cmd == NOT_FOUND then
            local asked = links[pinfo.number] and links[pinfo.number].name
            info = "reply: " .. (asked and asked .. " " or "") .. "not found"
        else
            info = "reply: " .. (name or "?") .. " on lpt" .. (cmd + 1)
        end
        used = buf:len()
    elseif kind == K_SREPLY then
        dissect_screen(buf, tree)
        info = "SCREEN_REPLY seq " .. seq
        used = buf:len()
    elseif kind == K_BUSY then
        local text = add_text(tree, f.busy_text, buf, HEADER, math.min(len + 1, avail))
        info = "BUSY " .. text
        used = buf:len()
    elseif kind == K_ACK then
        info = "ACK seq " .. seq
        used = buf:len()
    elseif kind == K_HOLD then
        info = "HOLD seq " .. seq
        used = buf:len()
    else
        info = "unknown command " .. cmd .. " seq " .. seq
        used = buf:len()
    end

    local size = reply_sizes[kind]
    if size and (buf:len() + 14 ~= size[1] or (size[2] and len ~= size[2])) then
        tree:add_proto_expert_info(e.reply_size, "Reply of the wrong size: " .. (buf:len() + 14) ..
            " bytes, len " .. len .. " (" .. size[1] .. " bytes" ..
            (size[2] and ", len " .. size[2] or "") .. " expected)")
    end

    if not pinfo.visited and request_class[kind] then link(pinfo, kind, seq, extra) end
    local l = links[pinfo.number]
    if l then
        tree:add(f.request_in, l.number):set_generated()
        local sec = math.floor(l.delta)
        tree:add(f.time, NSTime.new(sec, math.floor((l.delta - sec) * 1e9))):set_generated()
    elseif answered[pinfo.number] then
        tree:add(f.response_in, answered[pinfo.number]):set_generated()
    end
    pinfo.cols.info = info
    tree:append_text(", " .. info)
    return used
end

DissectorTable.get("ethertype"):add(0x8086, tarvelin)
