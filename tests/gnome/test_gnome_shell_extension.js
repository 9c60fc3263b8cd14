// The GNOME Shell extension in a real, headless GNOME Shell (run by with-gnome-shell.sh with the
// extension enabled), against the real program on an Xvfb of its own, over the session bus.
//   gjs -m test_gnome_shell_extension.js SOLVANE SOLVANECTL UUID
// One Shell for all cases, which run in order and build on each other; the first failure ends
// the run with its reason. Every wait has a generous bound.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import System from 'system';

const [solvaneBinary, solvanectl, uuid] = ARGV;
const bus = Gio.DBus.session;
const env = GLib.get_environ();
const artifacts = GLib.getenv('SOLVANE_TEST_ARTIFACTS');
const shellLog = GLib.getenv('SOLVANE_TEST_SHELL_LOG');
const ours = 'org.solvane.Solvane1';
const waitBound = 30000; // ms: a loaded machine starts programs slowly

// ---- small asynchronous helpers -------------------------------------------------------------

function sleep(ms) {
    return new Promise(resolve => GLib.timeout_add(GLib.PRIORITY_DEFAULT, ms, () => {
        resolve();
        return GLib.SOURCE_REMOVE;
    }));
}

function call(name, path, iface, method, args, replyType = null, timeout = 10000) {
    return new Promise((resolve, reject) => {
        bus.call(name, path, iface, method, args, replyType ? new GLib.VariantType(replyType) : null,
            Gio.DBusCallFlags.NO_AUTO_START, timeout, null, (c, result) => {
                try {
                    resolve(c.call_finish(result).deep_unpack());
                } catch (e) {
                    reject(e);
                }
            });
    });
}

// Evaluates `code` in the Shell; its value comes back through JSON.
async function shellEval(code) {
    const [ok, json] = await call('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell', 'Eval',
        new GLib.Variant('(s)', [code]), '(bs)');
    if (!ok)
        throw new Error(`Eval failed: ${json}\n  in: ${code}`);
    return json === '' ? undefined : JSON.parse(json);
}

async function waitFor(what, predicate, bound = waitBound) {
    const deadline = GLib.get_monotonic_time() + bound * 1000;
    let last;
    for (;;) {
        try {
            last = await predicate();
            if (last === true)
                return;
        } catch (e) {
            last = e.message;
        }
        if (GLib.get_monotonic_time() > deadline)
            throw new Error(`${what}: not within ${bound / 1000} s (last: ${JSON.stringify(last)})`);
        await sleep(50);
    }
}

function check(condition, message) {
    if (!condition)
        throw new Error(message);
}

function run(argv) {
    const process = Gio.Subprocess.new(argv, Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_MERGE);
    return new Promise((resolve, reject) => process.communicate_utf8_async(null, null, (p, result) => {
        try {
            const [, out] = p.communicate_utf8_finish(result);
            resolve({status: p.get_exit_status(), out: out ?? ''});
        } catch (e) {
            reject(e);
        }
    }));
}

// The extension's item and the Shell's own brightness slider, as the Shell sees them now.
const sliderState = `(() => {
    const grid = Main.panel.statusArea.quickSettings.menu._grid;
    const ours = grid.get_children().filter(c => c.constructor.name === 'SolvaneSlider');
    const shell = Main.panel.statusArea.quickSettings._brightness.quickSettingsItems[0];
    const o = ours[0];
    return {count: ours.length, children: grid.get_n_children(), shellVisible: shell.visible,
        visible: o ? o.visible : null, value: o ? o.slider.value : null,
        max: o ? o.slider.maximum_value : null, mark: o ? o.slider.overdrive_start : null,
        name: o ? o.slider.accessible_name : null,
        menu: o ? o.menu._getMenuItems().map(i => i.label ? i.label.text : null) : null,
        percent: o ? o.slider.get_accessible().get_current_value() : null};
})()`;

function state() {
    return shellEval(sliderState);
}

// The Shell's own level display: its windows up now (one a monitor), with what they show.
function shellOsd() {
    return shellEval(`Main.osdWindowManager._osdWindows.filter(w => w.visible).map(w => ({
        icon: w._icon.gicon ? w._icon.gicon.to_string() : null, label: w._label.visible ? w._label.text : null,
        level: w._level.visible ? w._level.value : null, max: w._level.maximum_value}))`);
}

// Until the Shell's display is down, so that the next one is shown afresh.
function noShellOsd() {
    return waitFor("the Shell's level display down", async () => (await shellOsd()).length === 0);
}

// A picture of the Shell's screen in the test's artifacts.
async function screenshot(name) {
    const file = `${artifacts}/${name}`;
    const [ok] = await call('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot', 'org.gnome.Shell.Screenshot',
        'Screenshot', new GLib.Variant('(bbs)', [false, false, file]), '(bs)');
    check(ok && GLib.file_test(file, GLib.FileTest.EXISTS), `no screenshot ${name}`);
    print(`# screenshot: ${file}`);
}

// Whether the program's own level display is mapped on the program's X server.
async function programOsdMapped() {
    const r = await run(['xdotool', 'search', '--onlyvisible', '--name', '^Solvane level$']);
    return r.status === 0 && r.out.trim() !== '';
}

// Checks for `ms` that the Shell's display stays down and the program's own never maps.
async function expectNoLevelDisplay(what, ms = 1000) {
    const deadline = GLib.get_monotonic_time() + ms * 1000;
    while (GLib.get_monotonic_time() < deadline) {
        const osd = await shellOsd();
        check(osd.length === 0, `${what}: the Shell showed its level display: ${JSON.stringify(osd)}`);
        check(!(await programOsdMapped()), `${what}: the program's own level display was mapped`);
        await sleep(100);
    }
}

// ---- the program ----------------------------------------------------------------------------

const configDir = `${GLib.getenv('XDG_CONFIG_HOME')}/Solvane`;
const storeFile = `${configDir}/Solvane.conf`;

function writeStore(text) {
    GLib.mkdir_with_parents(configDir, 0o700);
    GLib.file_set_contents(storeFile, text);
}

let program = null;
let programOutput = '';

function startProgram() {
    const launcher = new Gio.SubprocessLauncher({flags: Gio.SubprocessFlags.STDOUT_PIPE |
        Gio.SubprocessFlags.STDERR_MERGE});
    launcher.set_environ(env);
    program = launcher.spawnv([solvaneBinary]);
    programOutput = '';
    const stream = new Gio.DataInputStream({base_stream: program.get_stdout_pipe()});
    const readLine = () => stream.read_line_async(GLib.PRIORITY_DEFAULT, null, (s, result) => {
        const [line] = s.read_line_finish_utf8(result);
        if (line === null)
            return;
        programOutput += `${line}\n`;
        readLine();
    });
    readLine();
}

function programExited() {
    return new Promise(resolve => program.wait_async(null, () => resolve()));
}

async function level() {
    const [value] = await call('org.solvane.Solvane', '/org/solvane/Solvane', 'org.freedesktop.DBus.Properties',
        'Get', new GLib.Variant('(ss)', [ours, 'Level']), '(v)');
    return value.deep_unpack();
}

// Counts the program's Level changes on the bus, each one applied write.
let levelSignals = 0;
bus.signal_subscribe('org.solvane.Solvane', 'org.freedesktop.DBus.Properties', 'PropertiesChanged',
    '/org/solvane/Solvane', ours, Gio.DBusSignalFlags.NONE, (_c, _s, _p, _i, _n, parameters) => {
        if ('Level' in parameters.deep_unpack()[1])
            levelSignals++;
    });

// ---- GNOME's own brightness service, faked: the Shell's own slider shows while it answers ---

const powerXml = `<node><interface name="org.gnome.SettingsDaemon.Power.Screen">
  <property name="Brightness" type="i" access="readwrite"/>
</interface></node>`;
let powerBrightness = 50;
const power = Gio.DBusExportedObject.wrapJSObject(powerXml, {
    get Brightness() {
        return powerBrightness;
    },
    set Brightness(value) {
        powerBrightness = value;
    },
});
power.export(bus, '/org/gnome/SettingsDaemon/Power');
Gio.bus_own_name_on_connection(bus, 'org.gnome.SettingsDaemon.Power', Gio.BusNameOwnerFlags.NONE, null, null);

function setPowerBrightness(value) {
    powerBrightness = value;
    power.emit_property_changed('Brightness', new GLib.Variant('i', value));
}

// ---- key presses through Mutter's remote desktop: the session lives as long as this connection

let remoteSession = null;

async function pressKeys(keysyms) {
    if (!remoteSession) {
        [remoteSession] = await call('org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop',
            'org.gnome.Mutter.RemoteDesktop', 'CreateSession', null, '(o)');
        await call('org.gnome.Mutter.RemoteDesktop', remoteSession, 'org.gnome.Mutter.RemoteDesktop.Session',
            'Start', null);
    }
    const notify = (keysym, pressed) => call('org.gnome.Mutter.RemoteDesktop', remoteSession,
        'org.gnome.Mutter.RemoteDesktop.Session', 'NotifyKeyboardKeysym', new GLib.Variant('(ub)', [keysym, pressed]));
    for (const keysym of keysyms)
        await notify(keysym, true);
    for (const keysym of [...keysyms].reverse())
        await notify(keysym, false);
}

const Keysym = {Control_L: 0xffe3, Shift_L: 0xffe1, Alt_L: 0xffe9, Up: 0xff52, Down: 0xff54};

// ---- the cases --------------------------------------------------------------------------------

const f32 = x => Math.fround(x);

const cases = [];
function testCase(name, body) {
    cases.push({name, body});
}

let childrenBefore = 0;

testCase('the extension loads without error and hides its slider while the program is away', async () => {
    const [info] = await call('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell.Extensions',
        'GetExtensionInfo', new GLib.Variant('(s)', [uuid]), '(a{sv})');
    check(info.state?.deep_unpack() === 1, `state ${info.state?.deep_unpack()}, error "${info.error?.deep_unpack()}"`);
    check(info.error.deep_unpack() === '', `load error: ${info.error.deep_unpack()}`);
    const s = await state();
    check(s.count === 1 && s.visible === false, `our slider: ${JSON.stringify(s)}`);
    check(s.max === 2 && s.mark === 1 && s.name === 'Brightness', `slider scale: ${JSON.stringify(s)}`);
    check(JSON.stringify(s.menu) === JSON.stringify(['Settings…', 'About Solvane', 'Quit Solvane']),
        `menu: ${JSON.stringify(s.menu)}`);
    childrenBefore = s.children;
    await waitFor("the Shell's own slider shows while gsd-power answers", async () => (await state()).shellVisible);
});

testCase("the slider shows the program's level when it comes, and the Shell's own slider goes", async () => {
    writeStore('[General]\nlastBrightness=1.234\n' +
        '[upShortcut]\nkeyCode=65362\nmodifierFlags=393216\n' +     // Control+Shift+Up
        '[downShortcut]\nkeyCode=65364\nmodifierFlags=786432\n');   // Control+Alt+Down: GNOME's own
    startProgram();
    await waitFor('our slider at 1.234', async () => {
        const s = await state();
        return s.visible && s.value === f32(1.234) && !s.shellVisible || s;
    });
    const s = await state();
    check(s.percent === 62, `the accessible value reads ${s.percent}, not the tooltip's 62 %`);
    // The Shell's own update comes again and is kept off.
    setPowerBrightness(60);
    await sleep(300);
    check(!(await state()).shellVisible, "the Shell's own slider came back while ours shows");
});

testCase("the slider follows a change made with solvanectl, which the Shell's own level display shows", async () => {
    await noShellOsd();
    const r = await run([solvanectl, 'set', '0.4']);
    check(r.status === 0, `solvanectl set: ${r.out}`);
    await waitFor('our slider at 0.4', async () => (await state()).value === f32(0.4) || (await state()).value);
    // The sun, the tooltip's 20 %, the level on the whole 0–2 scale (the Shell marks 1.0 on it).
    await waitFor("the Shell's level display with 20%", async () => {
        const osd = await shellOsd();
        return osd.length === 1 && osd[0].label === '20%' && osd[0].max === 2 &&
            osd[0].level === f32(0.4) && /display-brightness-symbolic/.test(osd[0].icon) || osd;
    });
    check(!(await programOsdMapped()), "the program's own level display was mapped beside the Shell's");
    await screenshot('gnome-level-display.png');
    await waitFor("the Shell's level display gone after its time", async () => (await shellOsd()).length === 0);
    check(!(await programOsdMapped()), "the program's own level display was mapped");
});

testCase('no level display for a change while Quick Settings is open, where the slider shows it', async () => {
    await shellEval('Main.panel.statusArea.quickSettings.menu.open(); true');
    await waitFor('Quick Settings open', () => shellEval('Main.panel.statusArea.quickSettings.menu.isOpen'));
    check((await run([solvanectl, 'set', '0.5'])).status === 0, 'solvanectl set failed');
    await waitFor('our slider at 0.5', async () => (await state()).value === f32(0.5) || (await state()).value);
    await expectNoLevelDisplay('solvanectl set with Quick Settings open');
    await shellEval('Main.panel.statusArea.quickSettings.menu.close(); true');
    await waitFor('Quick Settings closed', async () => !(await shellEval('Main.panel.statusArea.quickSettings.menu.isOpen')));
});

testCase('no level display for a move of the slider itself (an assistive tool, Quick Settings closed)', async () => {
    const before = levelSignals;
    await shellEval(`(() => {
        const item = Main.panel.statusArea.quickSettings.menu._grid.get_children()
            .find(c => c.constructor.name === 'SolvaneSlider');
        item.slider.get_accessible().emit('set-current-value', 20);
        return true;
    })()`);
    await waitFor('the program at 0.4', async () => (await level()) === f32(0.4) || await level());
    check(levelSignals > before, 'the move did not reach the program');
    await expectNoLevelDisplay('a move of our own slider');
});

testCase('dragging sets the level, the last value, at most once a frame', async () => {
    await shellEval('Main.panel.statusArea.quickSettings.menu.open(); true');
    const before = levelSignals;
    // 300 moves 2 ms apart, as a fast drag gives them, ending at 1.5; the Shell counts the frames
    // it draws meanwhile (a loaded machine draws fewer, and moves more slowly).
    await shellEval(`(() => {
        const GLib = imports.gi.GLib;
        const item = Main.panel.statusArea.quickSettings.menu._grid.get_children()
            .find(c => c.constructor.name === 'SolvaneSlider');
        globalThis.solvaneTestFrames = 0;
        globalThis.solvaneTestFrameId = global.stage.connect('after-paint', () => globalThis.solvaneTestFrames++);
        let step = 0;
        item.slider.emit('drag-begin');
        GLib.timeout_add(GLib.PRIORITY_DEFAULT, 2, () => {
            step++;
            item.slider.value = step < 300 ? 0.4 + (step % 50) / 50 : 1.5;
            if (step < 300)
                return GLib.SOURCE_CONTINUE;
            item.slider.emit('drag-end');
            return GLib.SOURCE_REMOVE;
        });
        return true;
    })()`);
    const started = GLib.get_monotonic_time();
    await waitFor('the program at 1.5', async () => (await level()) === f32(1.5) || await level());
    await sleep(300);
    const frames = await shellEval(`(() => {
        global.stage.disconnect(globalThis.solvaneTestFrameId);
        return globalThis.solvaneTestFrames;
    })()`);
    const seconds = (GLib.get_monotonic_time() - started) / 1e6;
    const writes = levelSignals - before;
    print(`# drag: ${writes} writes for 300 moves in ${seconds.toFixed(2)} s, ${frames} frames`);
    check(writes >= 2, `only ${writes} writes: the level did not follow the drag`);
    // The frame after the last move writes it; a frame can also pass without a write.
    check(writes <= frames + 1, `${writes} writes in ${frames} frames: more than one a frame`);
    check((await level()) === f32(1.5) && (await state()).value === 1.5, 'the drag did not end at its last value');
    await expectNoLevelDisplay('a drag of the slider in Quick Settings', 300);
});

testCase('a screenshot of the open Quick Settings', async () => {
    await shellEval('Main.panel.statusArea.quickSettings.menu.open(); true');
    await sleep(500);
    await screenshot('gnome-quick-settings.png');
    await shellEval('Main.panel.statusArea.quickSettings.menu.close(); true');
});

testCase('a hot-key press steps the level; the Shell holds the recorded keys', async () => {
    const [hotKeys] = await call('org.solvane.Solvane', '/org/solvane/Solvane', 'org.freedesktop.DBus.Properties',
        'Get', new GLib.Variant('(ss)', [ours, 'HotKeys']), '(v)');
    const recorded = hotKeys.deep_unpack();
    check(recorded.StepUp === '<Control><Shift>Up' && recorded.StepDown === '<Control><Alt>Down',
        `HotKeys: ${JSON.stringify(recorded)}`);
    // The Shell's grab is in place once a second grab of the same keys is refused.
    await waitFor('the Shell holds <Control><Shift>Up', () => shellEval(
        `(() => { const a = global.display.grab_accelerator('<Control><Shift>Up', 0);
                  if (a) global.display.ungrab_accelerator(a); return a === 0; })()`));
    await noShellOsd();
    await pressKeys([Keysym.Control_L, Keysym.Shift_L, Keysym.Up]);
    await waitFor('the level stepped from 1.5 to 1.6', async () => (await level()) === f32(1.6) || await level());
    await waitFor('our slider at 1.6', async () => (await state()).value === f32(1.6));
    await waitFor("the Shell's level display with 80%", async () => {
        const osd = await shellOsd();
        return osd.length === 1 && osd[0].label === '80%' && osd[0].level === f32(1.6) || osd;
    });
    check(!(await programOsdMapped()), "the program's own level display was mapped");
});

testCase('no "no tray" notice while the extension is enabled', async () => {
    // The program looks for a tray 3 s after its start.
    await sleep(3500);
    check(!programOutput.includes('has no icon here'), `the program said:\n${programOutput}`);
});

testCase("the slider hides when the program quits from its menu, and the Shell's own comes back", async () => {
    const exited = programExited();
    await shellEval(`(() => {
        const item = Main.panel.statusArea.quickSettings.menu._grid.get_children()
            .find(c => c.constructor.name === 'SolvaneSlider');
        item.menu._getMenuItems()[2].activate(imports.gi.Clutter.get_current_event());
        return true;
    })()`);
    await exited;
    await waitFor('our slider hidden, the Shell\'s shown', async () => {
        const s = await state();
        return s.visible === false && s.shellVisible || s;
    });
});

testCase('it comes back with the level when the program starts again, not with moves it missed', async () => {
    // A drag's last move while the program is going away.
    await shellEval(`(() => {
        const item = Main.panel.statusArea.quickSettings.menu._grid.get_children()
            .find(c => c.constructor.name === 'SolvaneSlider');
        item.slider.value = 0.3;
        return true;
    })()`);
    await sleep(200);
    startProgram();
    await waitFor('our slider at 1.6', async () => {
        const s = await state();
        return s.visible && s.value === f32(1.6) && !s.shellVisible || s;
    });
});

testCase('disabling removes every actor and signal', async () => {
    await call('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell.Extensions', 'DisableExtension',
        new GLib.Variant('(s)', [uuid]), '(b)');
    await waitFor('our slider gone', async () => (await state()).count === 0);
    const s = await state();
    check(s.count === 0 && s.children === childrenBefore - 1, `the grid: ${JSON.stringify(s)}`);
    check(s.shellVisible, "the Shell's own slider did not come back");
    // Whatever the extension listened to now reaches nothing of it.
    const logBefore = GLib.file_get_contents(shellLog)[1].length;
    setPowerBrightness(-1);
    await waitFor("the Shell's own slider hidden by its own rule", async () => !(await state()).shellVisible);
    setPowerBrightness(50);
    await waitFor("the Shell's own slider back", async () => (await state()).shellVisible);
    check((await run([solvanectl, 'set', '0.8'])).status === 0, 'solvanectl set failed');
    await pressKeys([Keysym.Control_L, Keysym.Shift_L, Keysym.Up]);
    await sleep(500);
    check((await level()) === f32(0.8), `the level is ${await level()}: a hot key still reached the program`);
    const grabbed = await shellEval(`(() => { const a = global.display.grab_accelerator('<Control><Shift>Up', 0);
        if (a) global.display.ungrab_accelerator(a); return a !== 0; })()`);
    check(grabbed, 'the Shell still holds <Control><Shift>Up');
    const log = new TextDecoder().decode(GLib.file_get_contents(shellLog)[1]).slice(logBefore);
    check(!/solvane|JS ERROR/i.test(log), `the Shell logged:\n${log}`);
    // The program hears that nobody holds its hot keys for it any more.
    await waitFor('HotKeys empty', async () => {
        const [v] = await call('org.solvane.Solvane', '/org/solvane/Solvane', 'org.freedesktop.DBus.Properties',
            'Get', new GLib.Variant('(ss)', [ours, 'HotKeys']), '(v)');
        return Object.keys(v.deep_unpack()).length === 0 || v.deep_unpack();
    });
});

testCase("the settings window's Turn On turns the extension on again", async () => {
    await call('org.solvane.Solvane', '/org/solvane/Solvane', ours, 'ShowSettings', null);
    // No window manager on the program's X server: xdotool gives the window the keyboard.
    const r = await run(['xdotool', 'search', '--sync', '--name', '^Solvane Settings$', 'windowfocus', '--sync',
        'key', '--clearmodifiers', 'alt+t']);
    check(r.status === 0, `xdotool: ${r.out}`);
    await waitFor('the extension enabled', async () => {
        const [info] = await call('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell.Extensions',
            'GetExtensionInfo', new GLib.Variant('(s)', [uuid]), '(a{sv})');
        return info.state?.deep_unpack() === 1;
    });
    await waitFor('our slider back at 0.8', async () => {
        const s = await state();
        return s.count === 1 && s.visible && s.value === f32(0.8) && !s.shellVisible || s;
    });
});

// ---- the run ----------------------------------------------------------------------------------

async function main() {
    let failed = 0;
    for (const {name, body} of cases) {
        try {
            await body();
            print(`ok - ${name}`);
        } catch (e) {
            failed++;
            print(`not ok - ${name}\n# ${String(e.message).split('\n').join('\n# ')}`);
            break;
        }
    }
    if (program) {
        program.send_signal(15);
        await programExited();
    }
    if (failed)
        print(`# the program said:\n${programOutput.replace(/^/gm, '#   ')}`);
    return failed ? 1 : 0;
}

const loop = new GLib.MainLoop(null, false);
let status = 1;
main().then(s => {
    status = s;
}, e => {
    print(`not ok - ${e.message}`);
}).finally(() => loop.quit());
loop.run();
System.exit(status);
