#!/usr/bin/python3
# Helpers for tests/ui/desktop_session.sh on its private session bus:
#   session_bus.py notifications LOG CLOSE_AFTER
#       a stand-in for the desktop's notification service: each Notify call
#       is written to LOG as one line (app, summary, body), and closed
#       CLOSE_AFTER seconds later with NotificationClosed, as a real service
#       does when a notification expires. LOG.ready appears once it serves.
#   session_bus.py host-ready
#       exits 0 when a StatusNotifierItem host is registered with the
#       watcher.
#   session_bus.py menu
#       prints, one a line, the labels of the menu that each registered
#       StatusNotifierItem exports, after a line "item SERVICE MENU-PATH".
import sys

import dbus
import dbus.service

WATCHER = 'org.kde.StatusNotifierWatcher'
NOTIFICATIONS = 'org.freedesktop.Notifications'


def serve_notifications(log, close_after):
    import dbus.mainloop.glib
    from gi.repository import GLib

    class Notifications(dbus.service.Object):
        def __init__(self, bus):
            super().__init__(bus, '/org/freedesktop/Notifications')
            self.next_id = 1

        @dbus.service.method(NOTIFICATIONS, in_signature='susssasa{sv}i', out_signature='u')
        def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
            nid = self.next_id
            self.next_id += 1
            with open(log, 'a') as out:
                out.write('%s\t%s\t%s\n' % (app, summary, body.replace('\n', '\\n')))
            GLib.timeout_add(int(close_after * 1000), self.expire, nid)
            return dbus.UInt32(nid)

        def expire(self, nid):
            self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(1))
            return False

        @dbus.service.method(NOTIFICATIONS, in_signature='u')
        def CloseNotification(self, nid):
            self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(3))

        @dbus.service.method(NOTIFICATIONS, out_signature='as')
        def GetCapabilities(self):
            return ['body']

        @dbus.service.method(NOTIFICATIONS, out_signature='ssss')
        def GetServerInformation(self):
            return ('stand-in', 'velmarin tests', '1', '1.2')

        @dbus.service.signal(NOTIFICATIONS, signature='uu')
        def NotificationClosed(self, nid, reason):
            pass

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True)
    service = Notifications(bus)
    open(log + '.ready', 'w').close()
    GLib.MainLoop().run()
    del name, service


def watcher_property(bus, name):
    watcher = bus.get_object(WATCHER, '/StatusNotifierWatcher')
    return watcher.Get(WATCHER, name, dbus_interface='org.freedesktop.DBus.Properties')


def host_ready():
    try:
        return 0 if bool(watcher_property(dbus.SessionBus(), 'IsStatusNotifierHostRegistered')) else 1
    except dbus.DBusException:
        return 1


def labels(layout):
    _, properties, children = layout
    found = []
    if 'label' in properties:
        found.append(str(properties['label']))
    for child in children:
        found.extend(labels(child))
    return found


def print_menus():
    bus = dbus.SessionBus()
    for item in watcher_property(bus, 'RegisteredStatusNotifierItems'):
        item = str(item)
        service, _, path = item.partition('/')
        path = '/' + path if path else '/StatusNotifierItem'
        proxy = bus.get_object(service, path)
        menu = str(proxy.Get('org.kde.StatusNotifierItem', 'Menu',
                             dbus_interface='org.freedesktop.DBus.Properties'))
        print('item %s %s' % (service, menu))
        if menu in ('/', '/NO_DBUSMENU'):
            continue
        revision, layout = bus.get_object(service, menu).GetLayout(
            0, -1, ['label'], dbus_interface='com.canonical.dbusmenu')
        for label in labels(layout):
            print(label)
    return 0


def main():
    command = sys.argv[1]
    if command == 'notifications':
        serve_notifications(sys.argv[2], float(sys.argv[3]))
        return 0
    if command == 'host-ready':
        return host_ready()
    if command == 'menu':
        return print_menus()
    print('unknown command ' + command, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main())
