// The extension's variant for GNOME Shell 45 and later, parsed and loaded as an ES module by gjs
// outside a Shell: its Shell imports point at small stubs (module-stubs/), Gio, GLib and GObject
// are the real ones. Enables it, reads its slider, and disables it again.
//   dbus-run-session -- gjs -m test_module_variant.js EXTENSION_JS STUB_DIR UUID
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import System from 'system';

const [extensionFile, stubDir, uuid] = ARGV;
const stub = name => GLib.filename_to_uri(`${stubDir}/${name}`, null);

const Display = GObject.registerClass({
    Signals: {'accelerator-activated': {param_types: [GObject.TYPE_UINT, GObject.TYPE_OBJECT, GObject.TYPE_UINT]}},
}, class Display extends GObject.Object {
    _init() {
        super._init();
        this.handlers = 0;
    }

    connect(...args) {
        this.handlers++;
        return super.connect(...args);
    }

    disconnect(id) {
        this.handlers--;
        super.disconnect(id);
    }
});
const laters = new Map();
let laterIds = 0;
globalThis.global = {
    display: new Display(),
    compositor: {
        get_laters: () => ({
            add: (type, callback) => {
                laters.set(++laterIds, callback);
                return laterIds;
            },
            remove: id => laters.delete(id),
        }),
    },
};

let failures = 0;
function check(condition, message) {
    print(`${condition ? 'ok' : 'not ok'} - ${message}`);
    if (!condition)
        failures++;
}

// The module as the Shell would load it, its Shell imports pointed at the stubs.
const [, bytes] = GLib.file_get_contents(extensionFile);
let source = new TextDecoder().decode(bytes);
const specifiers = {
    'gi://Meta': stub('Meta.js'),
    'gi://Shell': stub('Shell.js'),
    'resource:///org/gnome/shell/ui/main.js': stub('main.js'),
    'resource:///org/gnome/shell/ui/quickSettings.js': stub('quickSettings.js'),
    'resource:///org/gnome/shell/extensions/extension.js': stub('extension.js'),
};
for (const [from, to] of Object.entries(specifiers)) {
    check(source.includes(`'${from}'`), `the module imports ${from}`);
    source = source.replaceAll(`'${from}'`, `'${to}'`);
}
check(!/\bimports\.(gi|ui|misc)\b/.test(source), 'the module uses no legacy imports');
const dir = GLib.dir_make_tmp('solvane-module-XXXXXX');
const file = `${dir}/extension.js`;
GLib.file_set_contents(file, source);

const Main = await import(stub('main.js'));
const {Extension} = await import(stub('extension.js'));
const module = await import(GLib.filename_to_uri(file, null));
GLib.unlink(file);
GLib.rmdir(dir);

const SolvaneShellExtension = module.default;
check(SolvaneShellExtension.prototype instanceof Extension, 'the default export is an Extension');
const extension = new SolvaneShellExtension({uuid});
extension.enable();
const items = Main.grid.children;
check(items.length === 1, 'enable() adds one item to Quick Settings');
const item = items[0];
check(item.iconName === 'display-brightness-symbolic', 'with the sun icon');
check(item.slider.maximum_value === 2 && item.slider.overdrive_start === 1, 'over 0 to 2, marked at 1');
check(item.slider.accessible_name === 'Brightness', 'named Brightness');
check(item.visible === false, 'hidden while the program is not on the bus');
check(JSON.stringify(item.menu.items.map(i => i.label)) === JSON.stringify(['Settings…', 'About Solvane', 'Quit Solvane']),
    'its menu holds the program\'s commands');
const accessible = item.slider.get_accessible();
for (const [level, percent] of [[0, 0], [0.011, 1], [0.4, 20], [0.999, 49], [1, 50], [1.234, 62], [1.999, 99], [2, 100]]) {
    item.slider.value = level;
    check(accessible.emit('get-current-value') === percent, `level ${level} reads ${percent} %`);
}
check(global.display.handlers === 1, 'one handler on the display for the hot keys');
// One frame's later for all the moves above; the program is away, so it writes nothing.
check(laters.size === 1, `one later for a frame's moves, not ${laters.size}`);
for (const [id, callback] of laters) {
    laters.delete(id);
    callback();
}
// A program of the test's own on the bus: the slider shows, and its ShowLevel reaches the Shell's
// level display through showAll, the call of Shells from 46 on.
const programXml = `<node><interface name="org.solvane.Solvane1">
  <property name="Level" type="d" access="read"/>
  <signal name="ShowLevel"><arg name="level" type="d"/><arg name="percent" type="i"/></signal>
</interface></node>`;
const bus = Gio.DBus.session;
const program = Gio.DBusExportedObject.wrapJSObject(programXml, {Level: 1.234});
program.export(bus, '/org/solvane/Solvane');
const owned = Gio.bus_own_name_on_connection(bus, 'org.solvane.Solvane', Gio.BusNameOwnerFlags.NONE, null, null);
const until = (predicate, bound = 10000) => new Promise(resolve => {
    const deadline = GLib.get_monotonic_time() + bound * 1000;
    GLib.timeout_add(GLib.PRIORITY_DEFAULT, 20, () => {
        if (!predicate() && GLib.get_monotonic_time() < deadline)
            return GLib.SOURCE_CONTINUE;
        resolve();
        return GLib.SOURCE_REMOVE;
    });
});
await until(() => item.visible);
check(item.visible && item.slider.value === 1.234, 'the slider shows the program\'s level');
program.emit_signal('ShowLevel', new GLib.Variant('(di)', [1.234, 62]));
await until(() => Main.osdWindowManager.shown.length > 0);
const shown = Main.osdWindowManager.shown;
check(shown.length === 1 && shown[0].label === '62%' && shown[0].level === 1.234 && shown[0].maxLevel === 2 &&
    shown[0].icon.includes('display-brightness-symbolic'), `the Shell's level display shows 62%: ${JSON.stringify(shown)}`);
Gio.bus_unown_name(owned);
program.unexport();

// A move whose frame has not come yet when the extension goes.
item.slider.value = 1.5;

extension.disable();
check(Main.grid.children.length === 0 && item.destroyed, 'disable() removes the item');
check(global.display.handlers === 0, 'disable() disconnects from the display');
check(laters.size === 0, 'disable() removes the pending later');
check(Main.allowed.size === 0, 'no keybinding was allowed without hot keys');

// Let the cancelled proxy's answer arrive before leaving.
const loop = new GLib.MainLoop(null, false);
GLib.timeout_add(GLib.PRIORITY_DEFAULT, 200, () => {
    loop.quit();
    return GLib.SOURCE_REMOVE;
});
loop.run();
void Gio;
System.exit(failures ? 1 : 0);
