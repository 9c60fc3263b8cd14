// The GNOME Shell extension's cost, measured in a headless Shell (run it inside
// tests/gnome/with-gnome-shell.sh, with or without the extension):
//   gjs -m gnome_shell.js idle [SOLVANE] [SECONDS]   the Shell's CPU over SECONDS (default 20),
//                                                    with the program idle beside it if given
//   gjs -m gnome_shell.js drag SOLVANE [SECONDS]     the program's Level writes per second while
//                                                    the slider is moved every 2 ms (a fast drag)
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import System from 'system';

const [mode, solvane, secondsArg] = ARGV;
const seconds = Number(secondsArg ?? (mode === 'drag' ? 3 : 20));
const bus = Gio.DBus.session;
const shellPid = GLib.getenv('SOLVANE_TEST_SHELL_PID');
const ticksPerSecond = 100; // USER_HZ on Linux

function sleep(ms) {
    return new Promise(resolve => GLib.timeout_add(GLib.PRIORITY_DEFAULT, ms, () => {
        resolve();
        return GLib.SOURCE_REMOVE;
    }));
}

function shellTicks() {
    const [, bytes] = GLib.file_get_contents(`/proc/${shellPid}/stat`);
    const fields = new TextDecoder().decode(bytes).split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
}

function shellEval(code) {
    return new Promise((resolve, reject) => bus.call('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell',
        'Eval', new GLib.Variant('(s)', [code]), null, Gio.DBusCallFlags.NONE, 10000, null, (c, r) => {
            try {
                resolve(c.call_finish(r).deep_unpack());
            } catch (e) {
                reject(e);
            }
        }));
}

async function waitForName(name) {
    for (let i = 0; i < 600; i++) {
        const [has] = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'NameHasOwner', new GLib.Variant('(s)', [name]), null, Gio.DBusCallFlags.NONE, 1000, null).deep_unpack();
        if (has)
            return;
        await sleep(50);
    }
    throw new Error(`${name} did not come`);
}

async function main() {
    let program = null;
    if (solvane) {
        program = Gio.Subprocess.new([solvane], Gio.SubprocessFlags.STDOUT_SILENCE | Gio.SubprocessFlags.STDERR_SILENCE);
        await waitForName('org.solvane.Solvane');
    }
    // Past the start: the program's tray check and the Shell's own start-up work.
    await sleep(5000);
    if (mode === 'idle') {
        const before = shellTicks();
        const start = GLib.get_monotonic_time();
        await sleep(seconds * 1000);
        const cpu = (shellTicks() - before) / ticksPerSecond / ((GLib.get_monotonic_time() - start) / 1e6);
        print(`shell CPU: ${(cpu * 100).toFixed(2)} % over ${seconds} s`);
    } else {
        let writes = 0;
        bus.signal_subscribe('org.solvane.Solvane', 'org.freedesktop.DBus.Properties', 'PropertiesChanged',
            '/org/solvane/Solvane', null, Gio.DBusSignalFlags.NONE, () => writes++);
        await shellEval('Main.panel.statusArea.quickSettings.menu.open(); true');
        const moves = Math.round(seconds * 500);
        await shellEval(`(() => {
            const GLib = imports.gi.GLib;
            const item = Main.panel.statusArea.quickSettings.menu._grid.get_children()
                .find(c => c.constructor.name === 'SolvaneSlider');
            let step = 0;
            GLib.timeout_add(GLib.PRIORITY_DEFAULT, 2, () => {
                item.slider.value = 0.2 + (step % 160) / 100;
                return ++step < ${moves} ? GLib.SOURCE_CONTINUE : GLib.SOURCE_REMOVE;
            });
            return true;
        })()`);
        const start = GLib.get_monotonic_time();
        await sleep(seconds * 1000);
        const elapsed = (GLib.get_monotonic_time() - start) / 1e6;
        print(`drag: ${writes} writes in ${elapsed.toFixed(2)} s = ${(writes / elapsed).toFixed(1)} writes/s ` +
            `(${moves} moves, one every 2 ms)`);
    }
    if (program) {
        program.send_signal(15);
        await new Promise(resolve => program.wait_async(null, () => resolve()));
    }
}

const loop = new GLib.MainLoop(null, false);
let status = 0;
main().catch(e => {
    print(`error: ${e.message}`);
    status = 1;
}).finally(() => loop.quit());
loop.run();
System.exit(status);
