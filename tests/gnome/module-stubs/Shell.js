// The few parts of gi://Shell the extension uses, for loading it outside the Shell.
export default {ActionMode: {NONE: 0, NORMAL: 1, OVERVIEW: 2, POPUP: 32}};
