// The few parts of gi://Meta the extension uses, for loading it outside the Shell.
export default {
    LaterType: {BEFORE_REDRAW: 2},
    KeyBindingFlags: {NONE: 0},
    KeyBindingAction: {NONE: 0},
    external_binding_name_for_action: action => `external-grab-${action}`,
    later_add: () => {
        throw new Error('GNOME 45 and later have no Meta.later_add: the laters are global.compositor\'s');
    },
};
