// Solvane's front end in GNOME Shell: its slider in Quick Settings and its two hot keys.
//
// The logic shared by both entry points. The build puts a header before it that binds Gio,
// GLib, GObject, Meta, Shell, Main, PopupMenu and QuickSettings (legacy imports for GNOME 43
// and 44, ES modules from 45), and a footer after it that hands SolvaneExtension to the Shell.
//
// It talks to the program only over the program's session-bus interface, and never waits on it:
// every call is asynchronous, and nothing here starts the program.

const BusName = 'org.solvane.Solvane';
const ObjectPath = '/org/solvane/Solvane';
const InterfaceName = 'org.solvane.Solvane1';
const MaximumLevel = 2.0;
const LowestBacklightLevel = 1.0;
const DarkRangeBound = 0.01;
// The program's hot-key directions: the key under HotKeys and the method a press calls.
const HotKeyDirections = ['StepUp', 'StepDown'];

const InterfaceXml = `<node>
  <interface name="${InterfaceName}">
    <property name="Level" type="d" access="readwrite"/>
    <property name="HotKeys" type="a{ss}" access="read"/>
    <method name="StepUp"/>
    <method name="StepDown"/>
    <method name="ShowSettings"/>
    <method name="About"/>
    <method name="Exit"/>
    <method name="HotKeysHeld"><arg name="held" type="a{sb}" direction="in"/></method>
    <signal name="ShowLevel"><arg name="level" type="d"/><arg name="percent" type="i"/></signal>
  </interface>
</node>`;

// The level as the program's tooltip reads it: level × 50, rounded, except that a darkened
// level never reads 0 % or 50 % and a level below full backlight never reads 100 %.
function levelPercent(level) {
    if (Number.isNaN(level) || level <= DarkRangeBound)
        return 0;
    if (level >= MaximumLevel)
        return 100;
    if (level === LowestBacklightLevel)
        return 50;
    const rounded = Math.round(level * 50);
    return level < LowestBacklightLevel
        ? Math.min(Math.max(rounded, 1), 49)
        : Math.min(Math.max(rounded, 51), 99);
}

// Shows `level` (0 to 2) in the Shell's own level display on every monitor, with the sun icon and
// the tooltip's percentage; the Shell marks 1.0 on a scale that goes beyond it. GNOME 43 to 45
// show on every monitor with show(-1, …); later ones name that showAll.
function showShellLevel(level, percent) {
    const icon = new Gio.ThemedIcon({name: 'display-brightness-symbolic'});
    const label = `${percent}%`;
    const osd = Main.osdWindowManager;
    if (typeof osd.showAll === 'function')
        osd.showAll(icon, label, level, MaximumLevel);
    else if (typeof osd.showOne === 'function')
        osd.show(icon, label, level, MaximumLevel);
    else
        osd.show(-1, icon, label, level, MaximumLevel);
}

// Runs `callback` once before the next frame is drawn; returns a handle for removeLater.
function addLater(callback) {
    const laters = global.compositor?.get_laters?.();
    if (laters)
        return {laters, id: laters.add(Meta.LaterType.BEFORE_REDRAW, callback)};
    return {laters: null, id: Meta.later_add(Meta.LaterType.BEFORE_REDRAW, callback)};
}

function removeLater(handle) {
    if (handle.laters)
        handle.laters.remove(handle.id);
    else
        Meta.later_remove(handle.id);
}

const SolvaneSlider = GObject.registerClass(
class SolvaneSlider extends QuickSettings.QuickSlider {
    _init(commands) {
        super._init({iconName: 'display-brightness-symbolic'});
        this.slider.maximum_value = MaximumLevel;
        // The mark where darkening ends and the backlight begins.
        this.slider.overdrive_start = LowestBacklightLevel;
        this.slider.accessible_name = 'Brightness';

        // Assistive tools read the level as the tooltip's percentage, 0 to 100.
        const accessible = this.slider.get_accessible();
        accessible.connect('get-current-value', () => levelPercent(this.slider.value));
        accessible.connect('get-maximum-value', () => 100);
        accessible.connect('get-minimum-value', () => 0);
        accessible.connect('set-current-value', (_actor, percent) => {
            this.slider.value = Math.min(Math.max(percent / 50, 0), MaximumLevel);
        });

        this.menuEnabled = true;
        this.menu.setHeader?.('display-brightness-symbolic', 'Solvane');
        for (const [label, method] of [['Settings…', 'ShowSettings'], ['About Solvane', 'About'],
            ['Quit Solvane', 'Exit']]) {
            this.menu.addAction(label, () => {
                commands.closeQuickSettings();
                commands.call(method);
            });
        }
    }
});

var SolvaneExtension = class SolvaneExtension {
    enable() {
        this._cancellable = new Gio.Cancellable();
        this._quickSettings = Main.panel.statusArea.quickSettings;
        this._item = new SolvaneSlider({
            call: method => this._call(method, null),
            closeQuickSettings: () => this._quickSettings.menu.close(),
        });
        this._item.visible = false;
        this._shellItem = this._findShellItem();
        // A whole row, below the Shell's own brightness slider where it has one.
        this._quickSettings.menu.addItem(this._item, 2);
        const grid = this._item.get_parent();
        if (this._shellItem && this._shellItem.get_parent() === grid)
            grid.set_child_above_sibling(this._item, this._shellItem);
        this._shellItemVisibleId = 0;

        this._level = null;
        this._writing = false;   // a Set of Level is on its way
        this._unwritten = false; // the slider moved since the last Set was sent
        this._later = null;
        this._dragging = false;
        const slider = this._item.slider;
        this._sliderIds = [
            slider.connect('notify::value', () => this._sliderMoved()),
            slider.connect('drag-begin', () => {
                this._dragging = true;
            }),
            slider.connect('drag-end', () => {
                this._dragging = false;
                this._sync();
            }),
        ];

        this._hotKeys = new Map(); // action id → method
        this._acceleratorId = global.display.connect('accelerator-activated',
            (_display, action) => {
                const method = this._hotKeys.get(action);
                if (method)
                    this._call(method, null);
            });

        this._proxy = null;
        const ProxyInfo = Gio.DBusInterfaceInfo.new_for_xml(InterfaceXml);
        // Never starts the program: its absence only hides the slider.
        Gio.DBusProxy.new(Gio.DBus.session, Gio.DBusProxyFlags.DO_NOT_AUTO_START, ProxyInfo,
            BusName, ObjectPath, InterfaceName, this._cancellable, (_source, result) => {
                let proxy;
                try {
                    proxy = Gio.DBusProxy.new_finish(result);
                } catch (e) {
                    if (!e.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED))
                        console.error(`Solvane: no proxy for the program: ${e.message}`);
                    return;
                }
                this._proxy = proxy;
                this._proxyIds = [
                    proxy.connect('g-properties-changed', () => this._sync()),
                    proxy.connect('notify::g-name-owner', () => this._sync()),
                    proxy.connect('g-signal', (_proxy, _sender, signal, parameters) => {
                        if (signal === 'ShowLevel')
                            this._showLevelOnScreen(...parameters.deep_unpack());
                    }),
                ];
                this._sync();
            });
    }

    disable() {
        this._cancellable.cancel();
        if (this._proxy) {
            for (const id of this._proxyIds)
                this._proxy.disconnect(id);
            this._releaseHotKeys(true);
        }
        this._proxy = null;
        global.display.disconnect(this._acceleratorId);
        if (this._later)
            removeLater(this._later);
        this._later = null;
        for (const id of this._sliderIds)
            this._item.slider.disconnect(id);
        this._restoreShellItem();
        this._item.destroy();
        this._item = null;
        this._shellItem = null;
        this._quickSettings = null;
    }

    // The slider follows the program: shown with its level while it is on the bus, hidden
    // otherwise; the hot keys follow what it has recorded.
    _sync() {
        const owner = this._proxy?.g_name_owner ?? null;
        const levelValue = owner ? this._proxy.get_cached_property('Level') : null;
        const present = levelValue !== null;
        this._item.visible = present;
        if (present) {
            this._hideShellItem();
            this._level = levelValue.deep_unpack();
            // A moving slider is the user's: the echo of our own writes would pull it back.
            if (!this._dragging && !this._writing && !this._unwritten)
                this._showLevel(this._level);
        } else {
            // Moves the program did not get are lost with it: when it comes back, its level counts.
            this._unwritten = false;
            this._restoreShellItem();
        }
        this._syncHotKeys(present ? this._proxy.get_cached_property('HotKeys')?.deep_unpack() ?? {} : {});
    }

    // The program's word that the level changed unseen. Not while Quick Settings is open, where
    // our slider shows it (a drag of it among them), nor for the echo of our own writes.
    _showLevelOnScreen(level, percent) {
        if (this._quickSettings.menu.isOpen || this._dragging || this._writing || this._unwritten)
            return;
        showShellLevel(level, percent);
    }

    _showLevel(level) {
        const slider = this._item.slider;
        GObject.signal_handler_block(slider, this._sliderIds[0]);
        slider.value = level;
        GObject.signal_handler_unblock(slider, this._sliderIds[0]);
    }

    // Writes at most once a frame, and only once the previous write is answered; always the
    // slider's newest value.
    _sliderMoved() {
        this._unwritten = true;
        if (!this._later && !this._writing) {
            this._later = addLater(() => {
                this._later = null;
                this._writeLevel();
                return GLib.SOURCE_REMOVE;
            });
        }
    }

    _writeLevel() {
        if (!this._proxy?.g_name_owner)
            this._unwritten = false;
        if (!this._unwritten)
            return;
        this._unwritten = false;
        this._writing = true;
        const args = new GLib.Variant('(ssv)', [InterfaceName, 'Level',
            GLib.Variant.new_double(this._item.slider.value)]);
        this._proxy.g_connection.call(BusName, ObjectPath, 'org.freedesktop.DBus.Properties', 'Set',
            args, null, Gio.DBusCallFlags.NO_AUTO_START, -1, this._cancellable, (connection, result) => {
                try {
                    connection.call_finish(result);
                } catch (e) {
                    if (e.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED))
                        return;
                    console.warn(`Solvane: the level was not set: ${e.message}`);
                }
                this._writing = false;
                if (this._unwritten)
                    this._sliderMoved();
                else
                    this._sync();
            });
    }

    _call(method, parameters) {
        if (!this._proxy?.g_name_owner)
            return;
        this._proxy.call(method, parameters, Gio.DBusCallFlags.NO_AUTO_START, -1, this._cancellable,
            (proxy, result) => {
                try {
                    proxy.call_finish(result);
                } catch (e) {
                    if (!e.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED))
                        console.warn(`Solvane: ${method} failed: ${e.message}`);
                }
            });
    }

    // The Shell's own brightness slider moves the backlight too: while ours shows it is hidden,
    // and kept hidden when the Shell's own updates would show it.
    // GNOME 45 and later make their indicators after a start-up that may come after ours.
    _findShellItem() {
        return this._quickSettings._brightness?.quickSettingsItems?.[0] ?? null;
    }

    _hideShellItem() {
        this._shellItem ??= this._findShellItem();
        if (!this._shellItem || this._shellItemVisibleId)
            return;
        this._shellItemVisibleId = this._shellItem.connect('notify::visible', () => {
            if (this._shellItem.visible)
                this._shellItem.visible = false;
        });
        this._shellItem.visible = false;
    }

    _restoreShellItem() {
        if (!this._shellItem || !this._shellItemVisibleId)
            return;
        this._shellItem.disconnect(this._shellItemVisibleId);
        this._shellItemVisibleId = 0;
        // The Shell's own rule decides whether its slider shows (a backlight gsd-power knows).
        if (typeof this._shellItem._sync === 'function')
            this._shellItem._sync();
        else
            this._shellItem.visible = true;
    }

    // Grabs each recorded hot key through the Shell, so that it works whatever window has the
    // keyboard, and tells the program which grabs the Shell granted.
    _syncHotKeys(recorded) {
        const wanted = HotKeyDirections.filter(d => typeof recorded[d] === 'string' && recorded[d] !== '')
            .map(d => [d, recorded[d]]);
        const same = this._grabbed && wanted.length === this._grabbed.length &&
            wanted.every(([d, accel], i) => this._grabbed[i][0] === d && this._grabbed[i][1] === accel);
        if (same)
            return;
        this._releaseHotKeys(false);
        this._grabbed = wanted;
        if (wanted.length === 0 && !this._proxy?.g_name_owner)
            return;
        const held = {};
        for (const [direction, accelerator] of wanted) {
            const action = global.display.grab_accelerator(accelerator, Meta.KeyBindingFlags.NONE);
            held[direction] = action !== Meta.KeyBindingAction.NONE;
            if (action === Meta.KeyBindingAction.NONE)
                continue;
            this._hotKeys.set(action, direction);
            Main.wm.allowKeybinding(Meta.external_binding_name_for_action(action),
                Shell.ActionMode.NORMAL | Shell.ActionMode.OVERVIEW | Shell.ActionMode.POPUP);
        }
        this._call('HotKeysHeld', new GLib.Variant('(a{sb})', [held]));
    }

    // `tell`: the program learns that the Shell holds none of its keys any more.
    _releaseHotKeys(tell) {
        for (const action of this._hotKeys.keys()) {
            Main.wm.allowKeybinding(Meta.external_binding_name_for_action(action), Shell.ActionMode.NONE);
            global.display.ungrab_accelerator(action);
        }
        const held = this._hotKeys.size > 0;
        this._hotKeys.clear();
        this._grabbed = null;
        if (tell && held && this._proxy?.g_name_owner) {
            // Fire and forget: the extension is going away, the program needs no answer.
            this._proxy.g_connection.call(BusName, ObjectPath, InterfaceName, 'HotKeysHeld',
                new GLib.Variant('(a{sb})', [{}]), null, Gio.DBusCallFlags.NO_AUTO_START, -1, null, null);
        }
    }
};
