-- Wireshark dissector for the captures of qorvmail-monitor (--capture
-- FILE, pcapng, link type LINKTYPE_USER0 = 147): each packet is one record
-- of the monitor, as the host of an exchange sent it.
--
--   record := copy | event
--   copy   := 0x07 dropped[4] peer[16] process[4] name[32] status[4]
--             hasBlob[1] length[4] blobLength[4] block[length]
--             blob[blobLength]
--   event  := 0x08 dropped[4] peer[16] process[4] what[1] cause[1]
--
-- Numbers are unsigned and little-endian. A copy of the message
-- "QORV.SYMSRC.REGISTER" carries a registration block and, as its blob,
-- the registration reply; a copy of "QORV.SYMSRC.ADDDATA" an add-data
-- block. Both are decoded field by field with the checks of the library's
-- readers, and a block they would refuse is shown with the reason and the
-- byte offset that qorvmail-monitor gives.
--
-- The bytes are another process's: every length is checked against what
-- the packet holds before a range is taken, so that a short or forged
-- record shows as such (expert info), never as a Lua error.
--
-- Install: copy into Wireshark's Lua plugin folder (Help > About >
-- Folders, "Personal Lua Plugins"), or run tshark -X lua_script:qorvmail.lua.

local qorv = Proto("qorvmail", "QORVMail monitor record")

local kinds = { [7] = "message copy", [8] = "peer event" }
local statuses = {
    [0] = "Ok", [1] = "NoMaster", [2] = "NoClient", [3] = "Unanswered",
    [4] = "HostGone", [5] = "TimedOut", [6] = "Refused", [7] = "TooLarge",
    [8] = "HandlerFailed", [9] = "HostFull",
}
local events = { [1] = "joined", [2] = "left", [3] = "present",
                 [4] = "listed" }
local causes = { [1] = "Goodbye", [2] = "Silence", [3] = "ProcessGone" }

local f = {
    kind = ProtoField.uint8("qorvmail.kind", "Record", base.DEC, kinds),
    dropped = ProtoField.uint32("qorvmail.dropped", "Dropped before it"),
    peer = ProtoField.bytes("qorvmail.peer", "Peer"),
    process = ProtoField.uint32("qorvmail.process", "Process"),
    name = ProtoField.string("qorvmail.name", "Message name"),
    status = ProtoField.uint32("qorvmail.status", "Status", base.DEC,
                               statuses),
    has_blob = ProtoField.uint8("qorvmail.has_blob", "Reply has a blob"),
    length = ProtoField.uint32("qorvmail.length", "Block length"),
    blob_length = ProtoField.uint32("qorvmail.blob_length", "Blob length"),
    block = ProtoField.bytes("qorvmail.block", "Block"),
    blob = ProtoField.bytes("qorvmail.blob", "Blob"),
    event = ProtoField.uint8("qorvmail.event", "Event", base.DEC, events),
    cause = ProtoField.uint8("qorvmail.cause", "Cause", base.DEC, causes),

    reg = ProtoField.bytes("qorvmail.reg", "Registration block"),
    reg_value1 = ProtoField.uint32("qorvmail.reg.value1", "value1"),
    reg_value2 = ProtoField.uint32("qorvmail.reg.value2", "value2"),
    reg_text1_offset = ProtoField.uint32("qorvmail.reg.text1_offset",
                                         "text1 offset"),
    reg_text2_offset = ProtoField.uint32("qorvmail.reg.text2_offset",
                                         "text2 offset (not read)"),
    reg_value3 = ProtoField.uint32("qorvmail.reg.value3", "value3"),
    reg_text1 = ProtoField.stringz("qorvmail.reg.text1", "text1"),
    reg_text2 = ProtoField.stringz("qorvmail.reg.text2", "text2"),

    add = ProtoField.bytes("qorvmail.add", "Add-data block"),
    add_ss_id = ProtoField.uint8("qorvmail.add.ss_id", "SS_ID"),
    add_extension = ProtoField.bytes("qorvmail.add.extension",
                                     "Source extension"),
    add_length = ProtoField.uint32("qorvmail.add.length", "Payload length"),
    add_payload_offset = ProtoField.uint32("qorvmail.add.payload_offset",
                                           "Payload offset"),
    add_extra = ProtoField.bytes("qorvmail.add.extra", "extra0 to extra4"),
    add_tail = ProtoField.bytes("qorvmail.add.tail", "tail"),
    add_payload = ProtoField.bytes("qorvmail.add.payload", "Payload"),

    reply = ProtoField.bytes("qorvmail.reply", "Registration reply"),
    reply_ss_id = ProtoField.uint8("qorvmail.reply.ss_id", "SS_ID"),
    reply_unused = ProtoField.bytes("qorvmail.reply.unused", "unused"),
    reply_info_length = ProtoField.uint32("qorvmail.reply.info_length",
                                          "Information length"),
    reply_info = ProtoField.bytes("qorvmail.reply.information",
                                  "Information"),

    refusal_offset = ProtoField.uint32("qorvmail.refusal.offset",
                                       "Refused at byte offset"),
    refusal_reason = ProtoField.string("qorvmail.refusal.reason",
                                       "Refused as"),
    refusal_detail = ProtoField.string("qorvmail.refusal.detail",
                                       "Why"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
qorv.fields = field_list

local e_truncated = ProtoExpert.new("qorvmail.truncated",
    "Record shorter than its fields say", expert.group.MALFORMED,
    expert.severity.ERROR)
local e_refused = ProtoExpert.new("qorvmail.refused",
    "Block that the library's reader refuses", expert.group.MALFORMED,
    expert.severity.WARN)
local e_unknown = ProtoExpert.new("qorvmail.unknown",
    "Not a monitor's record", expert.group.MALFORMED, expert.severity.ERROR)
qorv.experts = { e_truncated, e_refused, e_unknown }

local REGISTER = "QORV.SYMSRC.REGISTER"
local ADDDATA = "QORV.SYMSRC.ADDDATA"
local COPY_FIXED = 1 + 4 + 16 + 4 + 32 + 4 + 1 + 4 + 4
local EVENT_SIZE = 1 + 4 + 16 + 4 + 1 + 1
local REG_FIXED = 20 + 8
local ADD_FIXED = 24 + 8
local REPLY_HEADER = 1 + 7 + 4

-- A view of `size` bytes of `tvb` from `base`, every read bounded by
-- `size` (the caller has checked that tvb holds them).
local function u32(tvb, at) return tvb(at, 4):le_uint() end

-- Text from a peer for the Info column: printable ASCII, every other
-- byte as \xNN, between double quotes.
local function quoted(text)
    local escaped = text:gsub(".", function(c)
        local byte = c:byte()
        if c == '"' or c == "\\" then return "\\" .. c end
        if byte < 0x20 or byte > 0x7e then
            return string.format("\\x%02x", byte)
        end
        return c
    end)
    return '"' .. escaped .. '"'
end

local function count(n, noun)
    return tostring(n) .. " " .. noun .. (n == 1 and "" or "s")
end

-- The offset of the first NUL in [from, last), or nil; one search in C,
-- so that a long string without one costs no loop in Lua.
local function nul_at(tvb, from, last)
    if from >= last then return nil end
    local found = tvb:raw(from, last - from):find("\0", 1, true)
    return found and from + found - 1 or nil
end

-- Adds the refusal of a block at `base` of `size` bytes to `tree`.
local function refuse(tree, tvb, base, size, offset, reason, detail)
    local whole = tvb(base, size)
    tree:add(f.refusal_offset, whole, offset)
    tree:add(f.refusal_reason, whole, reason)
    tree:add(f.refusal_detail, whole, reason .. " (" .. detail .. ")")
    tree:add_proto_expert_info(e_refused, reason .. " at byte offset " ..
                               offset)
end

local function too_short(tree, tvb, base, size, fixed, part)
    refuse(tree, tvb, base, size, size, "too short",
           count(size, "byte") .. ", " .. part .. " takes " .. fixed)
end

-- The registration block: value1 value2 text1Offset text2Offset value3,
-- text1 at its offset and text2 just after text1's NUL.
local function registration(tree, tvb, base, size)
    local sub = tree:add(f.reg, tvb(base, size))
    if size < REG_FIXED then
        return too_short(sub, tvb, base, size, REG_FIXED, "its fixed part")
    end
    local last = base + size
    local text1 = u32(tvb, base + 8)
    if text1 >= size then
        return refuse(sub, tvb, base, size, 8, "offset past the end",
                      "the text1 offset " .. text1 .. " lies outside the " ..
                      count(size, "byte"))
    end
    local end1 = nul_at(tvb, base + text1, last)
    if end1 == nil then
        return refuse(sub, tvb, base, size, text1, "text1 not terminated",
                      "no NUL from offset " .. text1 .. " to the end")
    end
    local text2 = end1 + 1 - base
    local end2 = text2 < size and nul_at(tvb, base + text2, last) or nil
    if end2 == nil then
        return refuse(sub, tvb, base, size, text2, "text2 not terminated",
                      "no NUL from offset " .. text2 .. " to the end")
    end
    sub:add_le(f.reg_value1, tvb(base, 4))
    sub:add_le(f.reg_value2, tvb(base + 4, 4))
    sub:add_le(f.reg_text1_offset, tvb(base + 8, 4))
    sub:add_le(f.reg_text2_offset, tvb(base + 12, 4))
    sub:add_le(f.reg_value3, tvb(base + 16, 4))
    sub:add(f.reg_text1, tvb(base + text1, end1 - base - text1 + 1))
    sub:add(f.reg_text2, tvb(base + text2, end2 - base - text2 + 1))
    return tvb(base + text1, end1 - base - text1):raw()
end

-- The add-data block: ssId extension[7] length payloadOffset extra[5]
-- tail[3], the payload at its offset.
local function add_data(tree, tvb, base, size)
    local sub = tree:add(f.add, tvb(base, size))
    if size < ADD_FIXED then
        return too_short(sub, tvb, base, size, ADD_FIXED, "its fixed part")
    end
    local length = u32(tvb, base + 8)
    local at = u32(tvb, base + 12)
    if at > size or length > size - at then
        return refuse(sub, tvb, base, size, 12, "payload past the end",
                      count(length, "byte") .. " from offset " .. at ..
                      " in " .. size)
    end
    sub:add(f.add_ss_id, tvb(base, 1))
    sub:add(f.add_extension, tvb(base + 1, 7))
    sub:add_le(f.add_length, tvb(base + 8, 4))
    sub:add_le(f.add_payload_offset, tvb(base + 12, 4))
    sub:add(f.add_extra, tvb(base + 16, 5))
    sub:add(f.add_tail, tvb(base + 21, 3))
    sub:add(f.add_payload, tvb(base + at, length))
    return tvb(base, 1):uint()
end

-- The registration reply: ssId unused[7] infoLength info[infoLength].
local function reply(tree, tvb, base, size)
    local sub = tree:add(f.reply, tvb(base, size))
    if size < REPLY_HEADER then
        return too_short(sub, tvb, base, size, REPLY_HEADER, "its header")
    end
    local length = u32(tvb, base + 8)
    if length > size - REPLY_HEADER then
        return refuse(sub, tvb, base, size, 8, "information past the end",
                      count(length, "byte") .. " from offset " ..
                      REPLY_HEADER .. " in " .. size)
    end
    sub:add(f.reply_ss_id, tvb(base, 1))
    sub:add(f.reply_unused, tvb(base + 1, 7))
    sub:add_le(f.reply_info_length, tvb(base + 8, 4))
    sub:add(f.reply_info, tvb(base + REPLY_HEADER, length))
    return tvb(base, 1):uint()
end

local function peer_fields(tree, tvb)
    tree:add_le(f.dropped, tvb(1, 4))
    tree:add(f.peer, tvb(5, 16))
    tree:add_le(f.process, tvb(21, 4))
    return tvb(5, 8):bytes():tohex():lower()
end

local function copy(tvb, pinfo, tree)
    local total = tvb:len()
    if total < COPY_FIXED then
        tree:add_proto_expert_info(e_truncated, "a copy of " ..
                                   count(total, "byte") .. ", its fixed part takes " ..
                                   COPY_FIXED)
        return
    end
    local peer = peer_fields(tree, tvb)
    local name_end = nul_at(tvb, 25, 57) or 57
    local name = tvb(25, name_end - 25):raw()
    tree:add(f.name, tvb(25, 32), name)
    tree:add_le(f.status, tvb(57, 4))
    tree:add(f.has_blob, tvb(61, 1))
    tree:add_le(f.length, tvb(62, 4))
    tree:add_le(f.blob_length, tvb(66, 4))
    local length = u32(tvb, 62)
    local blob_length = u32(tvb, 66)
    local has_blob = tvb(61, 1):uint() == 1
    local info = quoted(name) .. " from " .. peer
    if length > total - COPY_FIXED or
            blob_length > total - COPY_FIXED - length then
        tree:add_proto_expert_info(e_truncated, "the block and the blob " ..
                                   "take more than the record holds")
        pinfo.cols.info = info .. " (truncated)"
        return
    end
    if name == REGISTER then
        local text1 = registration(tree, tvb, COPY_FIXED, length)
        if text1 ~= nil then info = info .. " " .. quoted(text1) end
    elseif name == ADDDATA then
        local ss_id = add_data(tree, tvb, COPY_FIXED, length)
        if ss_id ~= nil then info = info .. " for SS_ID " .. ss_id end
    else
        tree:add(f.block, tvb(COPY_FIXED, length))
    end
    local status = statuses[u32(tvb, 57)] or "unknown"
    info = info .. ", answered " .. status
    if has_blob then
        local at = COPY_FIXED + length
        if name == REGISTER then
            local ss_id = reply(tree, tvb, at, blob_length)
            if ss_id ~= nil then info = info .. ", SS_ID " .. ss_id end
        else
            tree:add(f.blob, tvb(at, blob_length))
        end
    end
    pinfo.cols.info = info
end

local function event(tvb, pinfo, tree)
    if tvb:len() < EVENT_SIZE then
        tree:add_proto_expert_info(e_truncated, "an event of " ..
                                   count(tvb:len(), "byte") .. ", it takes " ..
                                   EVENT_SIZE)
        return
    end
    local peer = peer_fields(tree, tvb)
    tree:add(f.event, tvb(25, 1))
    local what = tvb(25, 1):uint()
    local info = "peer " .. peer .. " " .. (events[what] or "unknown event")
    if what == 4 then info = "the peers present are listed" end
    if what == 2 then
        tree:add(f.cause, tvb(26, 1))
        info = info .. " (" .. (causes[tvb(26, 1):uint()] or "unknown") .. ")"
    end
    pinfo.cols.info = info
end

function qorv.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "QORVMail"
    local tree = root:add(qorv, tvb())
    if tvb:len() < 1 then
        tree:add_proto_expert_info(e_unknown, "an empty record")
        return
    end
    tree:add(f.kind, tvb(0, 1))
    local kind = tvb(0, 1):uint()
    if kind == 7 then
        copy(tvb, pinfo, tree)
    elseif kind == 8 then
        event(tvb, pinfo, tree)
    else
        tree:add_proto_expert_info(e_unknown, "a record of kind " .. kind)
    end
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, qorv)
