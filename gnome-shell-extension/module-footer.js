
export default class SolvaneShellExtension extends Extension {
    enable() {
        this._solvane = new SolvaneExtension();
        this._solvane.enable();
    }

    disable() {
        this._solvane.disable();
        this._solvane = null;
    }
}
