"""A desktop that hosts tray icons over D-Bus, as KDE Plasma and GNOME with
the AppIndicator extension do, reduced to what a test needs: a private
session bus, a StatusNotifierWatcher that is also the one host, and a
notification service that keeps what it is asked to show.

    with StatusNotifierDesktop(workdir) as desktop:
        environment["DBUS_SESSION_BUS_ADDRESS"] = desktop.address
        ... start the program ...
        item = desktop.wait_item(10)
        desktop.menu_layout(item)

The bus runs on a configuration of its own: no service is started on demand
and nothing of the machine's session takes part. The services answer on a
thread of their own; the test calls the item from its own thread.
"""

import collections
import os
import shutil
import subprocess
import tempfile
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from desktop.processes import stop_process  # noqa: E402
from desktop.waiting import Failure, wait_until  # noqa: E402

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
DBUSMENU = "com.canonical.dbusmenu"

INTERFACES = Gio.DBusNodeInfo.new_for_xml(
    """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""
)


# A StatusNotifierItem as the watcher learnt of it: its bus name and path.
Item = collections.namedtuple("Item", "service path")
# A Notify call, but for the id it replaces and its actions.
Notification = collections.namedtuple(
    "Notification", "app_name app_icon summary body hints expire_timeout"
)


class StatusNotifierDesktop:
    def __init__(self, workdir, serve_now=True, call_timeout_ms=5000):
        """`serve_now` False starts the bus alone; serve() adds the services."""
        self.workdir = workdir
        self.serve_now = serve_now
        self.call_timeout_ms = call_timeout_ms
        self.items = []
        self.notifications = []
        self._lock = threading.Lock()
        self._folder = None
        self._bus = None
        self._connection = None
        self._loop = None
        self._thread = None
        self._registrations = []

    # ------------------------------------------------------------ lifetime

    def start(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.close()

    def _start(self):
        self._folder = tempfile.mkdtemp(prefix="velmora-bus-")
        config = os.path.join(self._folder, "bus.conf")
        with open(config, "w") as out:
            out.write(BUS_CONFIG.format(socket=os.path.join(self._folder, "socket")))
        with open(os.path.join(self.workdir, "dbus-daemon.log"), "w") as log:
            self._bus = subprocess.Popen(
                ["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                stdout=subprocess.PIPE,
                stderr=log,
                stdin=subprocess.DEVNULL,
                text=True,
            )
        self.address = self._bus.stdout.readline().strip()
        if not self.address:
            raise Failure(f"dbus-daemon did not start (status {self._bus.wait()})")
        if self.serve_now:
            self.serve()

    def serve(self):
        """Puts the watcher, the host and the notification service on the bus."""
        self._connection = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None,
            None,
        )
        # Calls to the services are dispatched in this context, which the
        # services' own thread runs.
        context = GLib.MainContext()
        context.push_thread_default()
        try:
            for interface, path in ((WATCHER, WATCHER_PATH), (NOTIFICATIONS, NOTIFICATIONS_PATH)):
                self._registrations.append(
                    self._connection.register_object(
                        path,
                        INTERFACES.lookup_interface(interface),
                        self._on_call,
                        self._on_get_property,
                        None,
                    )
                )
        finally:
            context.pop_thread_default()
        self._loop = GLib.MainLoop(context)
        self._thread = threading.Thread(target=self._loop.run, daemon=True)
        self._thread.start()
        # Names last: once the watcher's name is on the bus, programs may ask it.
        host = f"org.kde.StatusNotifierHost-{os.getpid()}"
        for name in (NOTIFICATIONS, host, WATCHER):
            self._own(name)

    def close(self):
        if self._connection:
            for registration in self._registrations:
                self._connection.unregister_object(registration)
            self._connection.close_sync(None)
            self._connection = None
        if self._loop:
            self._loop.quit()
            self._thread.join(5)
            self._loop = None
        if self._bus:
            stop_process(self._bus)
            self._bus.stdout.close()
            self._bus = None
        if self._folder:
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None

    def _own(self, name):
        (reply,) = self._connection.call_sync(
            "org.freedesktop.DBus",
            "/org/freedesktop/DBus",
            "org.freedesktop.DBus",
            "RequestName",
            GLib.Variant("(su)", (name, 4)),  # 4: do not queue
            GLib.VariantType("(u)"),
            Gio.DBusCallFlags.NONE,
            self.call_timeout_ms,
            None,
        ).unpack()
        if reply != 1:
            raise Failure(f"could not own {name} on the private bus (reply {reply})")

    # ------------------------------------------------------------ services

    def _on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if interface == WATCHER and method == "RegisterStatusNotifierItem":
            (given,) = parameters.unpack()
            # An item names either its bus name or, on the caller's name, its path.
            service, item_path = (
                (sender, given) if given.startswith("/") else (given, "/StatusNotifierItem")
            )
            with self._lock:
                self.items.append(Item(service, item_path))
            invocation.return_value(None)
            connection.emit_signal(
                None,
                WATCHER_PATH,
                WATCHER,
                "StatusNotifierItemRegistered",
                GLib.Variant("(s)", (service + item_path,)),
            )
        elif interface == WATCHER and method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        elif method == "Notify":
            app_name, _, app_icon, summary, body, _, hints, expire = parameters.unpack()
            with self._lock:
                self.notifications.append(
                    Notification(app_name, app_icon, summary, body, hints, expire)
                )
                number = len(self.notifications)
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "zarnex", "1", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_get_property(self, connection, sender, path, interface, name):
        with self._lock:
            items = [item.service + item.path for item in self.items]
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }.get(name)

    # ------------------------------------------------------------ the host's side

    def wait_item(self, timeout):
        def registered():
            with self._lock:
                return list(self.items)

        items = wait_until("a tray item to register with the watcher", registered, timeout)
        if len(items) != 1:
            raise Failure(f"expected one tray item, {len(items)} registered: {items}")
        return items[0]

    def wait_notifications(self, count, timeout):
        def arrived():
            with self._lock:
                return list(self.notifications) if len(self.notifications) >= count else None

        return wait_until(f"{count} notification(s)", arrived, timeout)

    def _call(self, destination, path, interface, method, parameters, reply_type):
        result = self._connection.call_sync(
            destination,
            path,
            interface,
            method,
            parameters,
            GLib.VariantType(reply_type) if reply_type else None,
            Gio.DBusCallFlags.NONE,
            self.call_timeout_ms,
            None,
        )
        return result.unpack() if result is not None else None

    def item_property(self, item, name):
        (value,) = self._call(
            item.service,
            item.path,
            "org.freedesktop.DBus.Properties",
            "Get",
            GLib.Variant("(ss)", (ITEM_INTERFACE, name)),
            "(v)",
        )
        return value

    def menu_layout(self, item):
        """The entries of the item's menu, top to bottom: (id, properties),
        with the properties of the menu's own layout (label, type, ...)."""
        menu = self.item_property(item, "Menu")
        self._call(item.service, menu, DBUSMENU, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        _, (_, _, children) = self._call(
            item.service,
            menu,
            DBUSMENU,
            "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])),
            "(u(ia{sv}av))",
        )
        return [(entry_id, properties) for entry_id, properties, _ in children]

    def menu_clicked(self, item, entry_id):
        menu = self.item_property(item, "Menu")
        self._call(
            item.service,
            menu,
            DBUSMENU,
            "Event",
            GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("s", ""), 0)),
            None,
        )

    def activate(self, item, method, x, y):
        """Activate, SecondaryActivate or ContextMenu at screen point (x, y)."""
        self._call(
            item.service, item.path, ITEM_INTERFACE, method, GLib.Variant("(ii)", (x, y)), None
        )
