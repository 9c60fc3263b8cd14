// resource:///org/gnome/shell/ui/main.js: a Quick Settings grid and the window manager's
// keybinding list and the level display of Shells from 46 on (showAll), recorded for the test.
export const grid = {
    children: [],
    remove(item) {
        this.children = this.children.filter(c => c !== item);
    },
    set_child_above_sibling() {},
};

export const allowed = new Map();

export const panel = {
    statusArea: {
        quickSettings: {
            menu: {
                addItem(item) {
                    grid.children.push(item);
                    item.parent = grid;
                },
                isOpen: false,
                close() {},
            },
        },
    },
};

export const wm = {
    allowKeybinding(name, modes) {
        allowed.set(name, modes);
    },
};

export const osdWindowManager = {
    shown: [],
    showAll(icon, label, level, maxLevel) {
        this.shown.push({icon: icon.to_string(), label, level, maxLevel});
    },
};
