
function init() {
    return new SolvaneExtension();
}
