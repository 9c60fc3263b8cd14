/* exported init */
// GNOME Shell 43 and 44 load this file as a legacy script (imports.*).
const {Gio, GLib, GObject, Meta, Shell} = imports.gi;
const Main = imports.ui.main;
const QuickSettings = imports.ui.quickSettings;

