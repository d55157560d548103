"""Judges addresses by membership in the networks a link card may not reach.

Reads one address a line as hex bytes (4 for IPv4, 16 for IPv6) and prints 1
for a public address and 0 otherwise. Membership is computed with
ipaddress.ip_network, not with is_private or is_global, which classify some
ranges differently. An IPv6 address of a form that carries an IPv4 address
(mapped, compatible, translated, NAT64 well-known prefix, 6to4) is not public
when its IPv4 address is not.
"""
import ipaddress
import sys

NOT_PUBLIC_V4 = [ipaddress.ip_network(n) for n in (
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4")]
NOT_PUBLIC_V6 = [ipaddress.ip_network(n) for n in (
    "::/128", "::1/128", "ff00::/8", "fe80::/9", "fc00::/7")]


CARRY_V4_IN_LOW_BITS = [ipaddress.ip_network(n) for n in (
    "::/96", "::ffff:0:0:0/96", "64:ff9b::/96")]


def public_v4(address):
    return not any(address in net for net in NOT_PUBLIC_V4)


def public(raw):
    if len(raw) == 4:
        return public_v4(ipaddress.IPv4Address(raw))
    if len(raw) == 16:
        address = ipaddress.IPv6Address(raw)
        if address.ipv4_mapped is not None:
            return public_v4(address.ipv4_mapped)
        carried = [address.sixtofour] + [
            ipaddress.IPv4Address(int(address) & 0xFFFFFFFF)
            for net in CARRY_V4_IN_LOW_BITS if address in net]
        if any(v4 is not None and not public_v4(v4) for v4 in carried):
            return False
        return not any(address in net for net in NOT_PUBLIC_V6)
    return False


for line in sys.stdin:
    print(1 if public(bytes.fromhex(line.strip())) else 0)
