// resource:///org/gnome/shell/extensions/extension.js of GNOME 45 and later, as far as the
// extension uses it.
export class Extension {
    constructor(metadata) {
        this.metadata = metadata;
    }
}
