-- Wireshark dissector for the frames duoradio-sim writes with --pcap: each transmission on
-- the simulated 868 MHz air as the RFM69's packet engine coded it (preamble, sync word,
-- length byte, address, payload, CRC-16, PN9 whitening), with its sender, its radio settings
-- and what every receiving radio made of it.
--
--   wireshark -X lua_script:tools/wireshark/rfm69.lua run.pcap
--   tshark -X lua_script:tools/wireshark/rfm69.lua -r run.pcap -V
--
-- or copy this file into ~/.local/lib/wireshark/plugins/ to have it always. The link type
-- is DLT_USER0 (147). Frame header (big-endian), as sim/tools/pcap_writer.cpp writes it:
--   u8 version (1), u8 flags (1 data, 2 raw, 4 cut short), u16 header length,
--   u64 start ps, u64 end ps, u32 bits sent, f64 carrier Hz, f64 bit rate, f64 deviation Hz,
--   f32 level dBm, u8 modulation (0 FSK, 1 OOK), u8 coding (1 sync on, 2 variable length,
--   4 whitening, 8 CRC on, 16 CrcAutoClearOff), u8 address filtering, u8 node address,
--   u8 broadcast address, u8 payload length, u16 preamble bytes, u8 sync size, sync bytes,
--   u8 length + sender name, u16 receivers, each: u8 length + name, f32 level dBm, u8 outcome;
-- then the bytes on the air.

local rfm69 = Proto("rfm69", "RFM69 frame on the simulated air")

-- What a receiving radio made of the frame: the trace's names, in the simulator's order
-- (sim::rfm::RxOutcome), and what each means.
local outcomes = {
    [0] = { "received", "taken: in the FIFO, PayloadReady set, CRC good or off" },
    [1] = { "crc_kept", "bad CRC, kept in the FIFO (CrcAutoClearOff)" },
    [2] = { "not_rx", "not in RX (RxReady) since before the frame started" },
    [3] = { "busy", "in RX, but a packet is waiting or reception has not restarted" },
    [4] = { "absent", "no radio behind the port" },
    [5] = { "carrier", "carrier or deviation outside the receiver bandwidth" },
    [6] = { "weak", "below the receiver's sensitivity" },
    [7] = { "modulation", "FSK against OOK" },
    [8] = { "bitrate", "bit rates differ beyond the bit synchroniser's tolerance" },
    [9] = { "deviation", "deviations differ beyond the demodulator's tolerance" },
    [10] = { "collision", "another signal in the channel overlapped it" },
    [11] = { "sync", "no sync word found" },
    [12] = { "length", "length byte above PayloadLength" },
    [13] = { "address", "rejected by address filtering" },
    [14] = { "crc", "bad CRC, discarded" },
    [15] = { "cut", "the transmission ended before the packet did" },
}
local modulations = { [0] = "FSK", [1] = "OOK" }
local filterings = { [0] = "none", [1] = "node address", [2] = "node or broadcast address" }

local f = rfm69.fields
f.version = ProtoField.uint8("rfm69.version", "Header version")
f.data = ProtoField.bool("rfm69.data", "Packet (not a bare carrier)")
f.raw = ProtoField.bool("rfm69.raw", "Raw stream (not coded by a packet engine)")
f.cut = ProtoField.bool("rfm69.cut", "Cut short")
f.sender = ProtoField.string("rfm69.sender", "Sender")
f.sender_board = ProtoField.string("rfm69.sender.board", "Sender board")
f.sender_radio = ProtoField.string("rfm69.sender.radio", "Sender radio")
f.start = ProtoField.uint64("rfm69.start_ps", "Start (ps)")
f.end_ = ProtoField.uint64("rfm69.end_ps", "End (ps)")
f.duration = ProtoField.double("rfm69.duration_ms", "Duration (ms)")
f.bits = ProtoField.uint32("rfm69.bits", "Bits sent")
f.carrier = ProtoField.double("rfm69.carrier_hz", "Carrier (Hz)")
f.bitrate = ProtoField.double("rfm69.bitrate", "Bit rate (bit/s)")
f.fdev = ProtoField.double("rfm69.fdev_hz", "Deviation (Hz)")
f.level = ProtoField.float("rfm69.level_dbm", "Level (dBm)")
f.modulation = ProtoField.uint8("rfm69.modulation", "Modulation", base.DEC, modulations)
f.sync_on = ProtoField.bool("rfm69.coding.sync_on", "Sync word on")
f.variable = ProtoField.bool("rfm69.coding.variable_length", "Variable length")
f.whitening = ProtoField.bool("rfm69.coding.whitening", "Whitening (PN9)")
f.crc_on = ProtoField.bool("rfm69.coding.crc_on", "CRC on")
f.auto_clear_off = ProtoField.bool("rfm69.coding.crc_auto_clear_off", "CrcAutoClearOff")
f.filtering = ProtoField.uint8("rfm69.coding.address_filtering", "Address filtering", base.DEC, filterings)
f.node = ProtoField.uint8("rfm69.coding.node_address", "Node address", base.HEX)
f.broadcast = ProtoField.uint8("rfm69.coding.broadcast_address", "Broadcast address", base.HEX)
f.payload_length = ProtoField.uint8("rfm69.coding.payload_length", "PayloadLength", base.DEC)
f.preamble_bytes = ProtoField.uint16("rfm69.coding.preamble", "Preamble bytes")
f.rx = ProtoField.string("rfm69.rx", "Receiver")
f.rx_board = ProtoField.string("rfm69.rx.board", "Board")
f.rx_radio = ProtoField.string("rfm69.rx.radio", "Radio")
f.rx_level = ProtoField.float("rfm69.rx.level_dbm", "Level (dBm)")
f.rx_outcome = ProtoField.string("rfm69.rx.outcome", "Outcome")
f.preamble = ProtoField.bytes("rfm69.preamble", "Preamble")
f.sync = ProtoField.bytes("rfm69.sync", "Sync word")
f.whitened = ProtoField.bool("rfm69.whitened", "Whitened")
f.length = ProtoField.uint8("rfm69.length", "Length", base.DEC)
f.address = ProtoField.uint8("rfm69.address", "Address", base.HEX)
f.payload = ProtoField.bytes("rfm69.payload", "Payload")
f.crc = ProtoField.uint16("rfm69.crc", "CRC", base.HEX)
f.crc_computed = ProtoField.uint16("rfm69.crc.computed", "CRC computed", base.HEX)
f.crc_status = ProtoField.string("rfm69.crc.status", "CRC status")
f.stream = ProtoField.bytes("rfm69.stream", "Bytes on the air")

local e_crc = ProtoExpert.new("rfm69.crc.bad", "CRC bad", expert.group.CHECKSUM, expert.severity.WARN)
local e_short = ProtoExpert.new("rfm69.short", "The frame ends before the packet does", expert.group.MALFORMED,
    expert.severity.WARN)
local e_lost = ProtoExpert.new("rfm69.lost", "No receiver took the frame", expert.group.SEQUENCE,
    expert.severity.NOTE)
rfm69.experts = { e_crc, e_short, e_lost }

local function bytes_text(n)
    return n == 1 and "1 byte" or string.format("%d bytes", n)
end

-- CRC-16 of the packet engine: CCITT polynomial 0x1021, seed 0x1D0F, MSB first, inverted.
local function crc16(bytes, first, count)
    local crc = 0x1D0F
    for i = first, first + count - 1 do
        crc = bit32.bxor(crc, bit32.lshift(bytes:get_index(i), 8))
        for _ = 1, 8 do
            if bit32.btest(crc, 0x8000) then
                crc = bit32.band(bit32.bxor(bit32.lshift(crc, 1), 0x1021), 0xFFFF)
            else
                crc = bit32.band(bit32.lshift(crc, 1), 0xFFFF)
            end
        end
    end
    return bit32.band(bit32.bnot(crc), 0xFFFF)
end

-- PN9 whitening (x^9 + x^5 + 1, seed 0x1FF), the same for coding and decoding.
local function pn9(bytes)
    local out = ByteArray.new()
    out:set_size(bytes:len())
    local lfsr = 0x1FF
    for i = 0, bytes:len() - 1 do
        out:set_index(i, bit32.bxor(bytes:get_index(i), bit32.band(lfsr, 0xFF)))
        for _ = 1, 8 do
            local fb = bit32.band(bit32.bxor(lfsr, bit32.rshift(lfsr, 5)), 1)
            lfsr = bit32.bor(bit32.rshift(lfsr, 1), bit32.lshift(fb, 8))
        end
    end
    return out
end

-- "b/spi3": board b, radio spi3; "spi3": a single board's radio.
local function split_label(label)
    local board, radio = label:match("^(.*)/([^/]*)$")
    if board then return board, radio end
    return nil, label
end

local function add_label(tree, field_board, field_radio, range, label)
    local board, radio = split_label(label)
    if board then tree:add(field_board, range, board) end
    tree:add(field_radio, range, radio)
end

-- The coded message (length byte, address, payload, CRC) from `m`, a Tvb of the message as
-- decoded (de-whitened). Returns the status text for the info column.
local function dissect_message(m, tree, c)
    local n = m:len()
    local pos = 0
    local fixed = c.payload_length
    local payload = fixed
    local short = false
    local need = function(k)
        if pos + k > n then
            short = true
            return false
        end
        return true
    end
    if c.variable then
        if not need(1) then
            tree:add_proto_expert_info(e_short)
            return "no length byte"
        end
        payload = m(pos, 1):uint()
        tree:add(f.length, m(pos, 1))
        pos = pos + 1
    elseif fixed == 0 then
        payload = math.max(0, n - pos - (c.crc_on and 2 or 0))  -- unlimited length: what there is
    end
    local message_start = 0
    local body = math.min(payload, n - pos)
    if body < payload then short = true end
    if body > 0 then
        if c.filtering ~= 0 then tree:add(f.address, m(pos, 1)) end
        tree:add(f.payload, m(pos, body))
    end
    pos = pos + body
    local status = bytes_text(payload)
    if c.crc_on then
        if not short and need(2) then
            local sent = m(pos, 2):uint()
            local computed = crc16(m():bytes(), message_start, pos - message_start)
            local good = sent == computed
            local item = tree:add(f.crc, m(pos, 2))
            tree:add(f.crc_computed, m(pos, 2), computed):set_generated()
            tree:add(f.crc_status, m(pos, 2), good and "good" or "bad"):set_generated()
            if not good then item:add_proto_expert_info(e_crc) end
            status = status .. (good and ", CRC good" or ", CRC bad")
            pos = pos + 2
        end
    end
    if short then
        tree:add_proto_expert_info(e_short)
        status = status .. ", cut short"
    end
    return status
end

-- The packet as the packet engine coded it, from `air` (the bytes on the air) by coding `c`;
-- returns the status for the info column.
local function dissect_packet(air, tree, c)
    local body = tree:add(rfm69, air, "Packet")
    body:set_text("Packet")
    local p = math.min(c.preamble, air:len())
    if p > 0 then body:add(f.preamble, air(0, p)) end
    local s = c.sync_on and math.min(c.sync_size, air:len() - p) or 0
    if s > 0 then body:add(f.sync, air(p, s)) end
    if air:len() - p - s <= 0 then
        body:add_proto_expert_info(e_short)
        return "no message"
    end
    body:add(f.whitened, air(p + s), c.whitening)
    if c.whitening then
        return dissect_message(pn9(air(p + s):bytes()):tvb("De-whitened message"), body, c)
    end
    return dissect_message(air(p + s):tvb(), body, c)
end

function rfm69.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "RFM69"
    local tree = root:add(rfm69, tvb())
    local version = tvb(0, 1):uint()
    if version ~= 1 then
        tree:add(f.version, tvb(0, 1))
        pinfo.cols.info = "unknown header version " .. version
        return
    end
    local flags = tvb(1, 1):uint()
    local header_len = tvb(2, 2):uint()
    local data, raw, cut = bit32.btest(flags, 1), bit32.btest(flags, 2), bit32.btest(flags, 4)
    local coding = tvb(53, 1):uint()
    local c = {
        sync_on = bit32.btest(coding, 1),
        variable = bit32.btest(coding, 2),
        whitening = bit32.btest(coding, 4),
        crc_on = bit32.btest(coding, 8),
        filtering = tvb(54, 1):uint(),
        payload_length = tvb(57, 1):uint(),
        preamble = tvb(58, 2):uint(),
        sync_size = tvb(60, 1):uint(),
    }
    local pos = 61 + c.sync_size
    local sender_at, sender_len = pos, tvb(pos, 1):uint()
    local sender = tvb(pos + 1, sender_len):string()
    pos = pos + 1 + sender_len
    local receivers_at, receivers = pos, tvb(pos, 2):uint()

    -- First what a user looks for: who sent it, who made what of it, the packet; then how
    -- it went on the air.
    local st = tree:add(f.sender, tvb(sender_at, 1 + sender_len), sender)
    add_label(st, f.sender_board, f.sender_radio, tvb(sender_at + 1, sender_len), sender)
    pos = receivers_at + 2
    local notes, takers = {}, {}
    for _ = 1, receivers do
        local len = tvb(pos, 1):uint()
        local label = tvb(pos + 1, len):string()
        local code = tvb(pos + 1 + len + 4, 1):uint()
        local o = outcomes[code] or { "?" .. code, "unknown outcome" }
        local rt = tree:add(f.rx, tvb(pos, len + 6), label)
        rt:append_text(": " .. o[1])
        add_label(rt, f.rx_board, f.rx_radio, tvb(pos + 1, len), label)
        rt:add(f.rx_level, tvb(pos + 1 + len, 4))
        rt:add(f.rx_outcome, tvb(pos + 1 + len + 4, 1), o[1]):append_text(" (" .. o[2] .. ")")
        notes[#notes + 1] = label .. " " .. o[1]
        if code == 0 or code == 1 then takers[#takers + 1] = label end
        pos = pos + len + 6
    end

    local status
    if not data then
        status = "carrier without data"
    elseif header_len >= tvb:len() then
        status = "no byte sent"
    else
        local air = tvb(header_len)
        if raw then
            status = "raw stream of " .. bytes_text(air:len())
        else
            status = dissect_packet(air, tree, c)
        end
        tree:add(f.stream, air)
        if #takers == 0 then tree:add_proto_expert_info(e_lost) end
    end

    local h = tree:add(rfm69, tvb(0, header_len), "Simulated air")
    h:set_text("Simulated air")
    h:add(f.version, tvb(0, 1))
    h:add(f.data, tvb(1, 1), data)
    h:add(f.raw, tvb(1, 1), raw)
    h:add(f.cut, tvb(1, 1), cut)
    h:add(f.start, tvb(4, 8))
    h:add(f.end_, tvb(12, 8))
    local start_ps, end_ps = tvb(4, 8):uint64(), tvb(12, 8):uint64()
    h:add(f.duration, tvb(4, 16), (end_ps - start_ps):tonumber() / 1e9):set_generated()
    h:add(f.bits, tvb(20, 4))
    h:add(f.carrier, tvb(24, 8))
    h:add(f.bitrate, tvb(32, 8))
    h:add(f.fdev, tvb(40, 8))
    h:add(f.level, tvb(48, 4))
    h:add(f.modulation, tvb(52, 1))
    local ct = h:add(rfm69, tvb(53, 8 + c.sync_size), "Packet engine settings")
    ct:set_text("Packet engine settings")
    ct:add(f.sync_on, tvb(53, 1), c.sync_on)
    ct:add(f.variable, tvb(53, 1), c.variable)
    ct:add(f.whitening, tvb(53, 1), c.whitening)
    ct:add(f.crc_on, tvb(53, 1), c.crc_on)
    ct:add(f.auto_clear_off, tvb(53, 1), bit32.btest(coding, 16))
    ct:add(f.filtering, tvb(54, 1))
    ct:add(f.node, tvb(55, 1))
    ct:add(f.broadcast, tvb(56, 1))
    ct:add(f.payload_length, tvb(57, 1))
    ct:add(f.preamble_bytes, tvb(58, 2))

    if cut then status = status .. " (transmission cut short)" end
    pinfo.cols.src = sender
    pinfo.cols.dst = #takers > 0 and table.concat(takers, ",") or "-"
    pinfo.cols.info = sender .. ": " .. status .. (#notes > 0 and "; " .. table.concat(notes, ", ") or "")
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, rfm69)
