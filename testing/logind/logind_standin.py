#!/usr/bin/python3
"""logind stand-in on a private system bus (DBUS_SYSTEM_BUS_ADDRESS).

Owns org.freedesktop.login1 and answers org.freedesktop.login1.Manager.Inhibit with the
write end of a pipe; the read end stays here, so a lock its holder closes is seen.
SIGUSR1 emits PrepareForSleep(true), SIGUSR2 PrepareForSleep(false). One line per event on
stdout:
  ready                        the name is owned
  inhibit WHAT WHO MODE N      lock N handed out
  released N                   lock N closed by its holder
  sleep / wake                 the signal was emitted
"""
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.count = 0

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        if mode not in ("block", "delay"):
            raise dbus.exceptions.DBusException("Invalid mode", name="org.freedesktop.DBus.Error.InvalidArgs")
        self.count += 1
        n = self.count
        r, w = os.pipe()

        def closed(fd, cond):
            say("released %d" % n)
            os.close(fd)
            return False

        GLib.io_add_watch(r, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, closed)
        say("inhibit %s %s %s %d" % (what, who.replace(" ", "_"), mode, n))
        fd = dbus.types.UnixFd(w)  # holds its own copy
        os.close(w)
        return fd

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = Manager(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def emit(start):
        manager.PrepareForSleep(start)
        say("sleep" if start else "wake")
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, emit, True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, emit, False)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    say("ready")
    loop.run()
    del name


if __name__ == "__main__":
    main()
