"""Filters of the stations' playbook: tarvel-flash targets named as tarvel-flash names them.

A target line is written as on the command line ("--udp 198.51.100.21", "--serial /dev/ttyUSB0
--baud 57600", "--usb 04D8:003C:0042A1"). Its canonical name is udp:ADDR:PORT, serial:PORT or
usb:VID:PID[:SERIAL], as in tarvel-flash's results.
"""

import os
import shlex

DEFAULT_UDP_PORT = 6234


def _udp_name(value):
    address, _, port = value.partition(":")
    if address == "localhost":
        address = "127.0.0.1"
    return "udp:%s:%s" % (address, int(port) if port else DEFAULT_UDP_PORT)


def _serial_name(value):
    upper = value.upper()
    if upper.startswith("COM") and upper[3:].isdigit():
        return "serial:/dev/ttyS%d" % (int(upper[3:]) - 1)
    return "serial:" + value


def _usb_name(value):
    if value.startswith("/"):
        return "usb:" + value
    parts = value.split(":", 2)
    ids = "%04X:%04X" % (int(parts[0], 16), int(parts[1], 16))
    return "usb:" + ids + (":" + parts[2] if len(parts) > 2 else "")


NAMERS = {"--udp": _udp_name, "--serial": _serial_name, "--usb": _usb_name}


def tarvel_target_names(lines):
    """The canonical names of the targets on lines (a list of target lines)."""
    names = []
    for line in lines:
        words = shlex.split(str(line), comments=True)
        k = 0
        while k < len(words):
            option, eq, value = words[k].partition("=")
            if option in NAMERS:
                if not eq:
                    k += 1
                    value = words[k] if k < len(words) else ""
                try:
                    names.append(NAMERS[option](value))
                except (ValueError, IndexError):
                    names.append(option[2:] + ":" + value)
            k += 1
    return names


def tarvel_shared_boards(stations):
    """Boards that two stations name: a list of "NAME (station A and station B)".

    stations: a list of {"station", "machine", "targets"} where machine tells which computer
    the station is (its address; "localhost" for a local connection). A UDP board is one board
    whoever names it; a serial or USB board is one board only on one machine.
    """
    seen = {}
    shared = []
    for station in stations:
        for name in tarvel_target_names(station["targets"]):
            key = name if name.startswith("udp:") else station["machine"] + "|" + name
            first = seen.setdefault(key, station["station"])
            if first != station["station"]:
                shared.append("%s (%s and %s)" % (name, first, station["station"]))
    return shared


def tarvel_started_in(_):
    """The folder ansible-playbook was started in (lookups run in the playbook's folder)."""
    return os.getcwd()


class FilterModule(object):
    def filters(self):
        return {
            "tarvel_target_names": tarvel_target_names,
            "tarvel_shared_boards": tarvel_shared_boards,
            "tarvel_started_in": tarvel_started_in,
        }
