#!/usr/bin/env python3
"""Writes the small hand-made seeds of the fuzz corpus (tests/fuzz/corpus).

Seeds that the project's own writers make come from fuzz_seed_writer (built
beside the fuzz targets); the test fixtures of the readers are copied. Run
from anywhere: python3 tests/fuzz/make_seeds.py
"""
import io
import os
import shutil
import struct
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def copy(target, name, source):
    with open(os.path.join(ROOT, source), "rb") as f:
        put(target, name, f.read())


def hex_record(address, kind, payload):
    body = bytes([len(payload), address >> 8, address & 0xFF, kind]) + payload
    return ":" + body.hex().upper() + "%02X" % ((-sum(body)) & 0xFF) + "\n"


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method in entries:
            z.writestr(zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6)), data, compress_type=method)
    return out.getvalue()


def tiff(width, height, bits, big_endian=False):
    order = ">" if big_endian else "<"
    pixels = bytes((i * 7) & 0xFF for i in range(width * height * bits // 8))
    tags = [(256, 3, width), (257, 3, height), (258, 3, bits), (259, 3, 1), (262, 3, 1),
            (273, 4, 0), (277, 3, 1), (278, 3, height), (279, 4, len(pixels))]
    ifd_offset = 8
    data_offset = ifd_offset + 2 + 12 * len(tags) + 4
    out = (b"MM" if big_endian else b"II") + struct.pack(order + "HI", 42, ifd_offset)
    out += struct.pack(order + "H", len(tags))
    for tag, kind, value in tags:
        if tag == 273:
            value = data_offset
        if kind == 3:
            out += struct.pack(order + "HHIHH", tag, kind, 1, value, 0)
        else:
            out += struct.pack(order + "HHII", tag, kind, 1, value)
    out += struct.pack(order + "I", 0)
    return out + pixels


def gencp_ack(status, command, request_id, payload):
    return struct.pack("<IHHHH", 0x43563355, status, command, len(payload), request_id) + payload


def u3v_stream_seeds():
    """Frames of the USB3 Vision stream: four length-prefixed transfers each
    (leader, payload, final payload, trailer)."""
    def leader(block_id, size=52, width=8, height=4):
        out = struct.pack("<IHHQHHQIIIII", 0x4C563355, 0, size, block_id, 0, 1, block_id * 1000,
                          0x01080001, width, height, 0, 0)
        out += b"\x00" * (size - len(out)) if size > len(out) else b""
        if size >= 62:
            out = out[:52] + struct.pack("<IH", 0x12345678, 0x00A5) + out[58:]
        return out[:size]

    def trailer(block_id, status=0, valid=96):
        return struct.pack("<IHHQHHQI", 0x54563355, 0, 32, block_id, status, 0, valid, 4)

    def frame(*transfers):
        return b"".join(struct.pack("<H", len(t)) + t for t in transfers)

    payload = bytes((i * 13) & 0xFF for i in range(64))
    final = bytes(range(32))
    put("u3v_leader_trailer", "good_frame", frame(leader(0), payload, final, trailer(0)))
    put("u3v_leader_trailer", "incomplete_then_good",
        frame(leader(1), payload, final, trailer(1, 0xA100)) + frame(leader(2), payload, final, trailer(2)))
    put("u3v_leader_trailer", "bad_leader_then_good",
        frame(b"U3VX" + leader(3)[4:], payload, final, trailer(3)) + frame(leader(4), payload, final, trailer(4)))
    put("u3v_leader_trailer", "trailer_in_payload_place",
        frame(leader(5), trailer(5), final, trailer(5)) + frame(leader(6, 64), payload, final, trailer(6)))
    put("u3v_leader_trailer", "short_blocks", frame(leader(7)[:12], payload[:3], final, trailer(7)[:18]))


def legacy_bulk_ack_seeds():
    """Requests of the legacy USB 3.0 bulk-command protocol and the camera's
    raw acknowledges (see fuzz_legacy_bulk_ack.cpp for the layout)."""
    def head(mode, length, command_length=0):
        return bytes([mode]) + struct.pack("<HB", length, command_length)

    def ack(status, length_field, data=b"", flags=3, delay_steps=0):
        body = struct.pack("<IHHHH", 0x55335670, status, 63, length_field, 0) + data
        return bytes([flags | delay_steps << 3]) + struct.pack("<H", len(body)) + body

    put("legacy_bulk_ack", "read_version", head(0x00, 2) + ack(0, 2, b"\x07\x02"))
    put("legacy_bulk_ack", "pending_then_read", head(0x00, 2) + ack(136, 3000) + ack(0, 2, b"\x21\x04", 3, 25))
    put("legacy_bulk_ack", "write_failed", head(0xD1, 8) + ack(138, 0))
    put("legacy_bulk_ack", "wrong_id_recovers", head(0x10, 0) + ack(0, 0, b"", 2))
    put("legacy_bulk_ack", "read_past_data", head(0x30, 16) + ack(0, 40, bytes(range(8))))
    put("legacy_bulk_ack", "high_speed_read", head(0x04, 480) + ack(0, 480, bytes(480)))
    put("legacy_bulk_ack", "bid_answer", head(0x23, 64, 12) + ack(0, 20, bytes(range(20))))
    put("legacy_bulk_ack", "bid_pending_silence_answer",
        head(0x2B, 4, 10) + ack(136, 50) + bytes([4, 0, 0]) + ack(0, 4, b"\x01\x02\x03\x04"))
    put("legacy_bulk_ack", "bid_answer_too_long", head(0x22, 8, 4) + ack(0, 100, bytes(100)))


def legacy_profile_seeds():
    """Timing profiles of the legacy zf and za lines (see
    fuzz_legacy_profile.cpp: a first byte 0x06 picks the ze family)."""
    synthetic = ("; synthetic profile\r\n-Sensor = TESTCCD01\n-Mosaic=1\n-Fields = 2\n"
                 "-Hactive\t=\t1400 // comment\n-MinGap = 6\n-MaxGain = 36.5\n-RR = 1.25\n"
                 ":ModeCnt = 0\n:dwCx = 1392 696 464 1392\n:dwCy = 1040 520 346 1040\n"
                 ":HW_BinX = 1 2 3 1\n:HblackL = 4 4 4 4\n:dwRDO = 32 0 0 0\n:dwFields = 1 2 3 0\n"
                 ":RP0 = RP1F0 RP1F1 RP2F0 RP2F1\n:DefGain = 1.5 2.5\n:DOTune = 5 0\n"
                 ":DefGainOffs = 0.5 0.25\n:HW_Aux = 1F 4\n:HSSEL = 0 1\n:FSEL = 1 0\n"
                 ":ModeCnt = 4\n:dwCx = 1380\n:dwRDO = 16\n"
                 ":ModeCnt = 0\n:description = Full frame/ x\n:ModeCnt = 1\n:description = *binned; x\n"
                 ":APatCnt = 0\n:HTO = 1 2 3 4 5 6\n:CT = 7 8 9\n:PT = 1 2\n"
                 ":AFldCnt = 1\n:SCP = 1 2 3 4 5 6 7 8 9\n:HSyn0 = 11 12\n"
                 ":HScnt = 1\n:H1LOC = 1 2 3\n:HS = 40 41\n:H1LOC[2] = 21 22 23\n:HS_TG_Freq = 4.8e7\n"
                 ":HCLKMODE = 0x1A\n:DOutPhase = 1 2 3\n:PTBL_V = 1 2 3 4 5 6\n"
                 "/H1US 3 100\n.00001 FFFFF\n/RD1 2 50\n.00010 FFFFF\n:ModeCnt = 4\n;WF RAM : 4 words\n")
    put("legacy_profile", "synthetic.tm", synthetic)
    put("legacy_profile", "ze_programs.tm", b"\x06" + ("/H1US 2 10\n.00001 FFFFF\n/RD 1 4\n.FFFFF\n"
                                                       ":ModeCnt = 1\n:dwCx = 64\n").encode())
    put("legacy_profile", "long_line.tm", ":ModeCnt = 0\n:dwCy = " + " ".join(str(i) for i in range(1200))[:5000] +
        "\n-Fields = 3\n" + "." + "F" * 5000 + "\n:ModeCnt = 1\n")
    put("legacy_profile", "binary.tm", b"-Sensor = \xff\xfe\x01\x7f\n:\x01\x02dwCx = 5\n/\x80\x81 1 2\n"
        b".\x1b1 2\n:description =\xc3\xa9\x08/\n:ModeCnt = 1\n")
    limits = [":ModeCnt = -1", ":dwCy = 1 2", ":ModeCnt = 60", ":dwCy = 1 2 3 4 5 6 7 8",
              ":HTO = 1 2 3", ":APatCnt = 32", ":PT = 1 2", ":HScnt = -7", ":HDS[1] = 1",
              ":dwCx = 99999999999", ":HCLKMODE = 1FFFFFFFF", "-Mosaic = 18446744073709551616",
              "-MinGain = 1e999", "/NAMEOFSIXTEENCHR 1 2", "/ONLYNAME", "-Fields 3"]
    limits += ["/P%d 2 10" % i for i in range(40)]
    limits += [".1 2 3 4 5 6 7 8"] * 88
    limits += [":ModeCnt = 100"]
    put("legacy_profile", "limits.tm", "\n".join(limits) + "\n")
    # The zt program loader's tables: 33 programs of 600 words in all (18
    # words each, the last 24) must be refused.
    zt = ["-Htotal = 1600", "-Vtotal = 1040", "-Mosaic=RGGB"]
    first = 0
    for p in range(33):
        count = 24 if p == 32 else 18
        words = ["%05X" % (first + k) for k in range(count - 1)] + ["FFFFF"]
        first += count
        zt.append("/P%d %d %d" % (p, count, 100 + p))
        zt += ["." + " ".join(words[k:k + 8]) for k in range(0, count, 8)]
    zt.append(";WF RAM : %d words" % first)
    put("legacy_profile", "zt_too_many_programs.tm", "\n".join(zt) + "\n")


def bad_pixels_list_seeds():
    """Legacy bad-pixel list texts (see fuzz_bad_pixels_list.cpp: the first
    byte picks the context, bit 0 the zt family, bit 1 a colour list). The
    texts the zt writer makes come from fuzz_seed_writer."""
    head = "Kodak KAI-2020 CCD Image Sensor\nSerial Number 12\n"
    put("bad_pixels_list", "sections.txt", b"\x01" + (
        head + "Eastman Kodak Co.\nActive area\nVAB 12.5\nDoBPCauto 1\n"
        "CLUSTERS total : 2\nCluster at (10, 10)\n10 10\n11 10\nCluster at (20, 20)\n20 20\n"
        "COLUMNS total : 2\nColumn at 7\nColumn at 30\n"
        "POINTS total : 3\nDark Point at 5, 6\nBright Point at 5, 6\nHighDPIX Point at 0, 0\n"
        "the list ends here\nDark Point at 1, 1\n").encode())
    put("bad_pixels_list", "binary.txt", b"\x02" + head.encode() +
        b"POINTS total : 2\r\nDark Point at \xff\xfe, 3\n\x00Bright Point at 1, 2\n\x80\x81\x7f\x1b\n")
    put("bad_pixels_list", "long_lines.txt", b"\x03" + (
        "SONY " + "ICX-" * 2500 + "\nSerial Number " + "9" * 10000 + "\n"
        "POINTS total : 1\nDark Point at " + "1" * 10000 + ", 2\n").encode())
    # Each limit and each missing token in a list of its own: the parse ends
    # at the first.
    limits = ["VAB 1e39", "VAB nan", "POINTS total : 99999999999", "CLUSTERS total : -1",
              "COLUMNS total : 2147483647\nColumn at 5",
              "POINTS total : 1\nDark Point at 2147483647, -2147483648",
              "POINTS total : 2000000000\n" + "Dark Point at 1, 2\n" * 100]
    for i, line in enumerate(limits):
        put("bad_pixels_list", "limit_%d.txt" % i, b"\x01" + (head + line + "\n").encode())
    missing = ["#", "Serial Number", "VAB", "POINTS total", "POINTS total : 1\nDark Point at 4",
               "COLUMNS total : 1\nColumn at", "CLUSTERS total : 1\nCluster", "DoBPCauto\nx",
               ":,()\t "]
    for i, line in enumerate(missing):
        put("bad_pixels_list", "missing_%d.txt" % i, b"\x00" + (line + "\n").encode())

def param_sequences_seeds():
    """Steps on the sequence cameras (fuzz_param_sequences.cpp), one seed for
    each of the eleven: byte 0 the camera (an index into the sequence tests'
    cameras, the generic simulated camera first); then operations: 0 start, 1 stop, 2 image, 3 a set with a
    name byte, a class byte and the class's own bytes."""
    start, stop, image = b"\x00", b"\x01", b"\x02"
    on, off, lo, hi, below, above, far_below, far_above, zero, negative, nan, inf, minus_inf, literal = range(14)

    def set_(name, cls, *extra):
        return bytes([3, name, cls]) + bytes(extra)

    for camera in range(11):
        steps = set_(0, on, 37) + set_(5, on, 200) + start + image + set_(7, hi) + stop
        steps += set_(1, below) + set_(6, far_above) + set_(8, nan) + set_(12, negative, 90)
        steps += set_(14, literal, 0xFF, 0xFF, 0xFF, 0xFF)
        put("param_sequences", "camera_%02d" % camera, bytes([camera]) + steps)

def main():
    # Firmware images: mode byte (0 HEX, 1 scrambled binary, 2 plain binary).
    records = hex_record(0, 0, bytes(range(16))) + hex_record(0x10, 0, b"\xAA\x55")
    put("firmware_image", "hex_plain", b"\x00" + (hex_record(0, 4, b"\x00\x00") + records +
                                                   hex_record(0, 5, b"\x00\x00\x01\x00") +
                                                   hex_record(0, 1, b"")).encode())
    put("firmware_image", "hex_crlf", b"\x00" + records.replace("\n", "\r\n").encode() + b":00000001FF\r\n")
    put("firmware_image", "bin_scrambled", b"\x01" + bytes(range(40)) + b"\x12\x34\x56\x78")
    put("firmware_image", "bin_plain", b"\x02" + bytes(range(64)))

    # Archives.
    archive = zip_bytes([("log.txt", b"operation log\n" * 8, zipfile.ZIP_DEFLATED),
                         ("dir/", b"", zipfile.ZIP_STORED),
                         ("dir/raw.bin", bytes(range(32)), zipfile.ZIP_STORED)])
    put("zip_archive", "three_entries.zip", archive)
    put("zip_archive", "empty.zip", zip_bytes([]))
    put("kvzip", "deflated.zip", zip_bytes([("products_info.xml", b"<a>" + b"x" * 100 + b"</a>",
                                             zipfile.ZIP_DEFLATED)]))
    put("kvzip", "stored.zip", zip_bytes([("a.txt", b"plain", zipfile.ZIP_STORED)]))

    # XML.
    put("xml_browser", "records.xml", '<?xml version="1.0"?>\n<root><item id="1"><name>a</name>'
        '<value>1.5</value></item><item id="2"><name>b</name><value>-3</value></item></root>\n')
    partition = ("    <partition>\n        <name>%s</name>\n        <id>%d</id>\n"
                 "        <base_offset>0x%X</base_offset>\n        <saved_data_size>0x20</saved_data_size>\n"
                 "        <maximum_size>0x%X</maximum_size>\n        <flags>0x01</flags>\n"
                 "        <memory_type>nor</memory_type>\n    </partition>\n")
    table = ("<partitions_table>\n    <format>2</format>\n" + partition % ("fpga_fw_active", 419, 0x10000, 0x200) +
             partition % ("fpga_fw_golden", 420, 0x40000, 0x400000) + "</partitions_table>\n")
    put("partition_table", "two_partitions.xml", table)
    put("partition_table", "unclosed.xml", table[:-20])
    copy("u3v_description", "device_description.xml", "tests/usb3vision/fixtures/device_description.xml")

    # INI profiles.
    put("ini_profile", "config.ini", "[TrelNova\\zt40api]\nusb20pktsize = 512\n\n[general]\n"
        "debug_level=3 ; comment\n# other\n[Section]\nKEY = \"quoted value\"\n")

    # Calibration CSV (the layout byte first for the import).
    sheet = "Mode ID,Name,Value,Unit\n0x5A00,FFC_CTR,1F,\n0x5A01,FFC_CTR,20,\n"
    put("calib_csv", "sheet.csv", sheet)
    put("calib_csv_import", "end_anchored.csv", b"\x00" + sheet.encode())
    put("calib_csv_import", "bom.csv", b"\x00\xEF\xBB\xBF" + sheet.encode())

    # Defect lists: text lines, and the compact form (width, height, origin
    # offsets as 16-bit words, then the camera's 16-bit codes).
    put("defect_list_text", "lines.txt", "HP=5,6\nHC=50\nHR=20\nH=-5\n=7\nHP=1\n")
    compact = [19] + [0x4000 | (2 * k) for k in range(16)] + [0x3FFF, 0x0000]
    put("defect_list_compact", "columns.bin", struct.pack("<HHhh", 100, 100, 0, 0) +
        struct.pack("<%dH" % len(compact), *compact))
    put("defect_list_compact", "offset_origin.bin", struct.pack("<HHhh", 640, 480, 8, -4) +
        struct.pack("<6H", 3, 0x4005, 0x8007, 0xC009, 0x3FFF, 0))

    # Flat-field reference images.
    put("flat_field_tiff", "grey8.tif", tiff(8, 4, 8))
    put("flat_field_tiff", "grey16_be.tif", tiff(4, 4, 16, True))

    # Parameter-context text.
    put("param_context", "context.txt", "kvApiPar:wb_kr=1.5\nkvApiPar:wb_kg=1\nkvApiImg:Area0Left=16\n"
        "no equals sign\nother:wb_kr=2\n")

    # GenCP acknowledges: state byte, then length-prefixed transfers.
    read_ack = gencp_ack(0, 0x0801, 1, b"\x11\x22\x33\x44")
    pending = gencp_ack(0, 0x0805, 1, struct.pack("<HH", 0, 300))
    write_ack = gencp_ack(0, 0x0803, 2, struct.pack("<HH", 0, 4))
    put("gencp_ack", "read_ack", bytes([0x09, len(read_ack)]) + read_ack)
    put("gencp_ack", "pending_then_ack", bytes([0x09, len(pending)]) + pending + bytes([len(read_ack)]) + read_ack)
    put("gencp_ack", "write_ack", bytes([0x0A, len(write_ack)]) + write_ack)

    # The simulated flash file: short, and a partition-table text at 0.
    put("sim_flash_file", "short.bin", bytes(range(256)))

    # Console inputs: the update-client and hardware-scan fixtures.
    copy("update_products", "products_info.xml", "tests/app/fixtures/update/products_info.xml")
    copy("update_software", "software_info.xml", "tests/app/fixtures/update/software_info.xml")
    copy("lshw_xml", "pcie_camera_two_bridges.xml", "tests/app/fixtures/lshw_pcie_camera_two_bridges.xml")
    copy("lshw_xml", "usb_camera_behind_hubs.xml", "tests/app/fixtures/lshw_usb_camera_behind_hubs.xml")
    put("lspci_text", "gen3_x4.txt", "Supported:\tMaxPayload 256 bytes\tSpeed 8GT/s\tWidth x4\n"
        "Status:\tMaxPayload 128 bytes\tSpeed 8GT/s\tWidth x4\n")
    put("lspci_text", "partial.txt", "\nSupported:\tMaxPayload 256 bytes\n\nStatus:\tSpeed 8GT/s\nDiag: x\nStatus:")
    put("firmware_definitions", "two_series.xml",
        '<?xml version="1.0"?>\n<firmware_update_settings><serie><name>ZE.*</name>'
        '<updater_type>usb3</updater_type><programming_steps><step><kvadm_par>firmware CPU</kvadm_par>'
        '</step><step><kvadm_par>firmware FPGA</kvadm_par></step></programming_steps></serie>'
        '<serie><name>KV-.*</name><updater_type>fapi</updater_type><programming_steps><step>'
        '<kvadm_par>factory set</kvadm_par></step></programming_steps></serie>'
        '</firmware_update_settings>\n')

    u3v_stream_seeds()
    legacy_bulk_ack_seeds()
    legacy_profile_seeds()
    bad_pixels_list_seeds()
    param_sequences_seeds()


if __name__ == "__main__":
    main()
