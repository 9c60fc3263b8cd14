/* exported init */
// Only in the tests' private Shell: Eval and Screenshot answer any caller in unsafe mode.
class UnsafeMode {
    enable() {
        global.context.unsafe_mode = true;
    }

    disable() {
        global.context.unsafe_mode = false;
    }
}

function init() {
    return new UnsafeMode();
}
