// resource:///org/gnome/shell/ui/main.js: a Quick Settings grid and the window manager's
// keybinding list, recorded for the test.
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
