#!/usr/bin/python3
"""A window titled "Typing" with a text field: the other application the user is typing into.
Prints each change of the text, so that a test sees where typed keys went."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title="Typing")
entry = Gtk.Entry()
entry.connect("changed", lambda e: (print("text " + e.get_text()), sys.stdout.flush()))
window.add(entry)
window.set_default_size(400, 80)
window.connect("destroy", Gtk.main_quit)
window.show_all()
print("Ready")
sys.stdout.flush()
Gtk.main()
