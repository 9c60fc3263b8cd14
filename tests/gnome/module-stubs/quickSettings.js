// resource:///org/gnome/shell/ui/quickSettings.js: a QuickSlider with a slider, its accessible
// and a menu, as GObjects, so that the extension's subclass registers and runs as in the Shell.
import GObject from 'gi://GObject';

const Accessible = GObject.registerClass({
    Signals: {
        'get-current-value': {return_type: GObject.TYPE_DOUBLE},
        'get-maximum-value': {return_type: GObject.TYPE_DOUBLE},
        'get-minimum-value': {return_type: GObject.TYPE_DOUBLE},
        'set-current-value': {param_types: [GObject.TYPE_DOUBLE]},
    },
}, class Accessible extends GObject.Object {});

const flag = name => GObject.ParamSpec.double(name, name, name, GObject.ParamFlags.READWRITE, 0, 100, 0);
const Slider = GObject.registerClass({
    Properties: {
        'value': flag('value'),
        'maximum-value': flag('maximum-value'),
        'overdrive-start': flag('overdrive-start'),
        'accessible-name': GObject.ParamSpec.string('accessible-name', '', '', GObject.ParamFlags.READWRITE, ''),
    },
    Signals: {'drag-begin': {}, 'drag-end': {}},
}, class Slider extends GObject.Object {
    _init() {
        super._init();
        this._accessible = new Accessible();
    }

    get_accessible() {
        return this._accessible;
    }
});

class Menu {
    constructor() {
        this.items = [];
    }

    setHeader(icon, title) {
        this.header = title;
    }

    addAction(label, callback) {
        this.items.push({label, callback});
    }
}

export const QuickSlider = GObject.registerClass({
    Properties: {
        'visible': GObject.ParamSpec.boolean('visible', '', '', GObject.ParamFlags.READWRITE, true),
        'menu-enabled': GObject.ParamSpec.boolean('menu-enabled', '', '', GObject.ParamFlags.READWRITE, false),
    },
}, class QuickSlider extends GObject.Object {
    _init(params) {
        super._init();
        this.iconName = params.iconName;
        this.slider = new Slider();
        this.menu = new Menu();
        this.destroyed = false;
    }

    get_parent() {
        return this.parent;
    }

    destroy() {
        this.destroyed = true;
        this.parent?.remove(this);
    }
});
