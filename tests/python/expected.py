"""What duoradio prints, line by line, for the tests to compare the console with."""

INDENT = " " * 20
BOOT = "\r\n\r\nWelcome to Nucleo F302R8\r\nInitialisieren GPIOB...\r\nInitialisieren GPIOB...fertig\r\n"
RECV_START = INDENT + "recv(): Starte Endlosschleife\r\n"
RECV_END = INDENT + "receiving endet\r\n"
TEST_PACKET = b"ABCDEFGHIJ"


def lines(*texts):
    return "".join(INDENT + t + "\r\n" for t in texts)


def received(payload, length=None):
    """recv's lines for one packet: the length byte as read, at most 29 bytes handed over."""
    length = len(payload) if length is None else length
    return lines("receiving...", f"rfm_fifo_wnr(): Empfange {length} bytes", "reg  1 = 10",
                 *(f"0x{b:02x}" for b in payload[:29]), "receiving endet")


def check_line(reg, value, expected):
    """The read-back check's line of a register that holds another value than written."""
    return INDENT + f"reg {reg:2x} = {value:2x}  expected {expected:2x}    FAILED\r\n"
