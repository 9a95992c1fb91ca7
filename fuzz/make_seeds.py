#!/usr/bin/env python3
"""Writes the seed corpora: fuzz/corpus/packet and fuzz/corpus/document.

    fuzz/make_seeds.py [--check]

The packet seeds are encoded for the packet target's reading of its input
(packet_target.cc, CutPackets): FuzzedDataProvider takes integers from the
end of the input and bytes and strings from the front, so each seed is the
front part followed by the reversed list of integer bytes. --check only
reports whether the stored corpora match what this script writes.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Stages and message types as packet_target.cc numbers them.
IDLE, LOGGING_IN, ONLINE, LOGOUT_PENDING, CLOSED = range(5)
JOIN, JOIN_REPLY, LEAVE, LEAVE_ACK, DATA, CTRL, MEMBER_GONE = 1, 2, 3, 4, 10, 11, 12
TYPE_CHOICES = [JOIN, JOIN_REPLY, LEAVE, LEAVE_ACK, DATA, CTRL, MEMBER_GONE]
HEADER_CHOICES = {16: 0, 0: 1, 15: 2, 255: 3}


class Input:
    """Builds one input in the order the target consumes it."""

    def __init__(self, stage):
        self.front = bytearray()
        self.back = []  # integer bytes, in the order they are taken
        self.integer(stage, 0, 4)

    def integer(self, value, low, high):
        span = high - low
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        raw = value - low
        assert 0 <= raw <= span
        self.back.extend((raw >> (8 * (count - 1 - i))) & 0xFF for i in range(count))

    def boolean(self, value):
        self.back.append(1 if value else 0)

    def text(self, data):
        self.front += data.replace(b"\\", b"\\\\") + b"\\ "

    def raw(self, data):
        assert len(data) <= 80
        self.integer(0, 0, 3)
        self.integer(len(data), 0, 80)
        self.front += data

    def packet(self, msg_type, sender=0, payload=b"", nul=False, header=16, large=0):
        self.integer(1, 0, 3)
        if header in HEADER_CHOICES:
            self.integer(HEADER_CHOICES[header], 0, 4)
        else:
            self.integer(4, 0, 4)
            self.integer(header, 0, 255)
        if msg_type in TYPE_CHOICES:
            self.integer(TYPE_CHOICES.index(msg_type), 0, 7)
        else:
            self.integer(7, 0, 7)
            self.integer(msg_type, 0, 255)
        if 0 <= sender <= 7:
            self.boolean(False)
            self.integer(sender, 0, 7)
        else:
            self.boolean(True)
            self.integer(sender, -(2**31), 2**31 - 1)
        if large:
            self.integer(2, 0, 2)
            self.text(payload)
            self.integer(large, 4096, 70000)
        elif payload:
            self.integer(0, 0, 2)
            self.text(payload)
        else:
            self.integer(1, 0, 2)
        self.boolean(nul)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def reply(*members):
    users = b"".join(b'<user name="%s" userid="%s"/>' % (name, uid) for name, uid in members)
    return b"<root><server>" + users + b"</server></root>"


def join_notice(name):
    return b'<root><user name="' + name + b'"/></root>'


def packet_seeds():
    seeds = {}

    def add(name, stage, build):
        entry = Input(stage)
        build(entry)
        seeds[name] = entry.bytes()

    every_type = lambda s: [
        s.packet(JOIN, 3, join_notice(b"cy"), True),
        s.packet(JOIN_REPLY, 0, reply((b"dee", b"4")), True),
        s.packet(LEAVE, 1),
        s.packet(LEAVE_ACK),
        s.packet(DATA, 2, b"data"),
        s.packet(CTRL, 2, b"ctrl"),
        s.packet(MEMBER_GONE, 2),
        s.packet(99, 5, b"unknown"),
    ]
    for stage, label in ((IDLE, "idle"), (LOGGING_IN, "logging-in"), (ONLINE, "online"),
                         (LOGOUT_PENDING, "logout-pending"), (CLOSED, "closed")):
        add(label + "-every-type", stage, every_type)
        add(label + "-empty", stage, lambda s: None)

    add("logging-in-reply-two-servers", LOGGING_IN, lambda s: s.packet(
        JOIN_REPLY, 0, b'<root><server><user name="a" userid="5"/></server><server>'
        b'<user name="b" userid=" -7"/><user name="c" userid="+5x"/></server></root>', True))
    add("logging-in-reply-not-root", LOGGING_IN, lambda s: s.packet(
        JOIN_REPLY, 0, b'<server><user name="s" userid="6"/></server>', True))
    add("logging-in-reply-broken", LOGGING_IN, lambda s: s.packet(
        JOIN_REPLY, 0, b'<root><server><user name="x" userid="1"></server>', True))
    add("logging-in-reply-doctype", LOGGING_IN, lambda s: s.packet(
        JOIN_REPLY, 0, b'<!DOCTYPE root [<!ENTITY a "aaaa">]><root><server>'
        b'<user name="&a;" userid="3"/></server></root>', True))
    add("logging-in-reply-no-nul", LOGGING_IN, lambda s: s.packet(
        JOIN_REPLY, 0, reply((b"nn", b"8")), False))
    add("logging-in-join-dropped", LOGGING_IN, lambda s: [
        s.packet(JOIN, 5, join_notice(b"early"), True), s.packet(CTRL, 5, b"early")])

    add("online-join-leave", ONLINE, lambda s: [
        s.packet(JOIN, 3, join_notice(b"cy"), True),
        s.packet(JOIN, 3, join_notice(b"again"), True),
        s.packet(LEAVE, 3), s.packet(MEMBER_GONE, 1), s.packet(LEAVE, 6)])
    add("online-join-hostile-names", ONLINE, lambda s: [
        s.packet(JOIN, 4, b'<root><user name="a&amp;b&#x1F600;&lt;"/></root>', True),
        s.packet(JOIN, 5, b'<root><user/></root>', True),
        s.packet(JOIN, 6, b'<root><user name="\xff\xfe"/></root>', True),
        s.packet(JOIN, 7, b'<user name="top"/>', False)])
    add("online-join-extreme-ids", ONLINE, lambda s: [
        s.packet(JOIN, -(2**31), join_notice(b"min"), True),
        s.packet(JOIN, 2**31 - 1, join_notice(b"max"), True),
        s.packet(LEAVE, -(2**31))])
    add("online-header-sizes", ONLINE, lambda s: [
        s.packet(CTRL, 1, b"zero", header=0),
        s.packet(CTRL, 1, b"fifteen", header=15),
        s.packet(DATA, 1, b"sixteen", header=16),
        s.packet(DATA, 1, b"past", header=255),
        s.packet(CTRL, 1, b"", header=16),
        s.packet(DATA, 1, b"x" * 8, header=24),
        s.packet(CTRL, 1, b"y" * 300, header=255)])
    add("online-large-payloads", ONLINE, lambda s: [
        s.packet(DATA, 2, b"0123456789", large=4096),
        s.packet(CTRL, 2, b"abc", large=70000),
        s.packet(JOIN, 6, b" ", large=5000)])
    add("online-large-join-document", ONLINE, lambda s: s.packet(
        JOIN, 6, b'<root><user name="big"/>' + b"<!-- padding -->" * 300 + b"</root>", True))
    add("online-short-and-raw", ONLINE, lambda s: [
        s.raw(b""), s.raw(b"\x10"), s.raw(b"\x10\x0b" + b"\x00" * 13),
        s.raw(b"\x10\x0b" + b"\x00" * 14), s.raw(b"\x11\x0b" + b"\x00" * 14),
        s.raw(b"\x00\x0a" + b"\x00" * 14), s.raw(b"\xff\x01" + b"\x00" * 30)])
    add("online-reply-ignored", ONLINE, lambda s: s.packet(
        JOIN_REPLY, 0, reply((b"late", b"9")), True))
    add("online-unknown-types", ONLINE, lambda s: [
        s.packet(t, 1, b"?") for t in (0, 5, 9, 13, 255)])

    add("logout-pending-data-dropped", LOGOUT_PENDING, lambda s: [
        s.packet(DATA, 1, b"dropped"), s.packet(CTRL, 1, b"kept"),
        s.packet(JOIN, 4, join_notice(b"during"), True)])
    add("logout-pending-early-ack", LOGOUT_PENDING, lambda s: [
        s.packet(DATA, 1, b"dropped"), s.packet(LEAVE_ACK),
        s.packet(DATA, 1, b"maybe"), s.packet(CTRL, 1, b"kept")])

    add("closed-all-dropped", CLOSED, lambda s: [
        s.packet(JOIN, 3, join_notice(b"gone"), True), s.packet(CTRL, 1, b"gone"),
        s.packet(DATA, 1, b"gone", large=4096)])
    return seeds


def nested(depth, inner=b""):
    return b"<e>" * depth + inner + b"</e>" * depth


def document_seeds():
    laughs = b'<?xml version="1.0"?><!DOCTYPE root [<!ENTITY l0 "lol">'
    for i in range(1, 10):
        laughs += b'<!ENTITY l%d "%s">' % (i, b"&l%d;" % (i - 1) * 10)
    laughs += b']><root><user name="&l9;"/></root>'
    return {
        "reply-one-server": reply((b"ann", b"1"), (b"bob", b"2")),
        "reply-two-servers": b'<root><server><user name="a" userid="5"/></server><other/>'
                             b'<server><user name="b" userid="-7"/><x><user name="deep" '
                             b'userid="9"/></x></server><user name="top" userid="3"/></root>',
        "reply-userid-forms": reply((b"a", b"  42"), (b"b", b"+5"), (b"c", b"12abc"),
                                    (b"d", b"abc"), (b"e", b""), (b"f", b"99999999999")),
        "reply-server-root": b'<server><user name="s" userid="6"/></server>',
        "reply-empty-root": b"<root/>",
        "join-notice": join_notice(b"cy"),
        "join-notice-user-root": b'<user name="solo"/>',
        "join-notice-nul-terminated": join_notice(b"cy") + b"\x00<trailing garbage",
        "decl-bom-misc": b'\xef\xbb\xbf<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                         b"\n<!-- c --><?pi data?>\n<root><user name=\"b\"/></root>\n<!-- e -->",
        "decl-version-11": b"<?xml version='1.1'?><root/>",
        "decl-version-no-digit": b"<?xml version='1.'?><root/>",
        "references": b'<root><user name="&amp;&lt;&gt;&quot;&apos;&#65;&#x1F600;"/>'
                      b"t&#13;&#x9;</root>",
        "whitespace-normalized": b'<root><user name="a\tb\nc\r\nd"/>\r\nx\ry</root>',
        "cdata-comment-pi": b"<root><![CDATA[<not>&markup;]]><!-- x --><?p q?>"
                            b"<user name='q'/></root>",
        "namespaces": b'<p:root xmlns:p="u"><root a:name="n" xmlns:a="v"/></p:root>',
        "utf8-names": "<root><üser nämé='日本'/><user name='Zoë 😀'/></root>".encode(),
        "long-attribute": b'<root><user name="' + b"A" * 2048 + b'"/></root>',
        "many-attributes": b"<root><user " + b" ".join(b'a%d="%d"' % (i, i) for i in range(40))
                           + b' name="m"/></root>',
        "depth-256": nested(256),
        "depth-257": nested(257),
        "broken-unclosed": b"<root><server><user name='x' userid='1'>",
        "broken-mismatched": b"<root><server></root></server>",
        "broken-duplicate-attribute": b'<root><user name="a" name="b"/></root>',
        "broken-undefined-entity": b'<root><user name="&lol9;"/></root>',
        "broken-two-roots": b"<root/><root/>",
        "broken-text-outside": b"text<root/>",
        "broken-cdata-end-in-text": b"<root>]]></root>",
        "broken-comment-dashes": b"<root><!-- a -- b --></root>",
        "broken-reserved-pi": b'<root><?xml version="1.0"?></root>',
        "broken-bad-char-ref": b"<root>&#0;&#xD800;</root>",
        "broken-empty": b"",
        "doctype-billion-laughs": laughs,
        "doctype-internal-subset": b'<!DOCTYPE root [<!ATTLIST user name CDATA "injected">]>'
                                   b"<root><user/></root>",
        "doctype-system-file": b'<!DOCTYPE root SYSTEM "file:///etc/passwd"><root/>',
        "doctype-public-http": b'<!DOCTYPE root PUBLIC "-//x//y" "http://127.0.0.1:1/x.dtd">'
                               b"<root/>",
        "doctype-external-entity": b'<!DOCTYPE root [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                                   b'<root><user name="&x;"/></root>',
        "doctype-parameter-entity": b'<!DOCTYPE root [<!ENTITY % p SYSTEM '
                                    b'"http://127.0.0.1:1/p.dtd"> %p;]><root/>',
        "doctype-in-content": b"<root><!DOCTYPE root></root>",
        "doctype-in-cdata": b"<root><![CDATA[<!DOCTYPE root>]]></root>",
        "encoding-latin1": b"<?xml version='1.0' encoding='ISO-8859-1'?><root/>",
        "encoding-utf16-bom": "<root/>".encode("utf-16"),
        "utf8-invalid-name": b"<r\xffoot/>",
        "utf8-overlong": b'<root><user name="\xc0\xaf"/></root>',
        "utf8-surrogate": b'<root><user name="\xed\xa0\x80"/></root>',
        "utf8-truncated-at-end": b'<root><user name="\xe2\x82',
        "nul-in-name": b"<root><user na\x00me='x'/></root>",
        # Names with colons are XML 1.0 Names, read whole: no namespaces.
        "namespace-name-digit": b'<root><user a:b:8="n" name="q"/></root>',
        "colon-undeclared-prefix": b'<root><ua:bseA a:b:8="n" name="q"/></root>',
        "colon-names": b'<root><p:server><user name="x"/></p:server><server><:a :b="1"/>'
                       b'<a: b:="2"/><a:1 ::="3"/><ua:user name="no"/><user a:b:8=""'
                       b' q:name="no" name="a" q:userid="9" userid="1"/></server></root>',
        "colon-xmlns": b'<root xmlns="u" xmlns:p="" xmlns:xml="v"><server xmlns:a="w">'
                       b'<user a:x="1" b:x="2" xmlns:b="w" name="a"/></server></root>',
        "colon-end-tag-mismatch": b"<root><p:user></user></root>",
        # As a user's name: every character the login request must escape.
        "name-needing-escapes": b"a\"b'c<d>&e\tf\ng\rh ]]> \xc3\xa9",
    }


def write(directory, seeds, check):
    os.makedirs(directory, exist_ok=True)
    stale = []
    for name, data in sorted(seeds.items()):
        path = os.path.join(directory, name)
        current = open(path, "rb").read() if os.path.exists(path) else None
        if current != data:
            stale.append(name)
            if not check:
                with open(path, "wb") as out:
                    out.write(data)
    return stale


def main():
    check = "--check" in sys.argv[1:]
    stale = write(os.path.join(HERE, "corpus", "packet"), packet_seeds(), check)
    stale += write(os.path.join(HERE, "corpus", "document"), document_seeds(), check)
    if check and stale:
        print("out of date: " + ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
