// Ending and restarting the program: window.__SHELL__.process. Does nothing
// without the core API.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, "process")) {
    return;
  }
  var invoke = shell.core.invoke;

  Object.defineProperty(shell, "process", {
    enumerable: true,
    value: Object.freeze({
      exit: function (code) {
        return invoke("plugin:process|exit", { code: code === undefined ? 0 : code });
      },
      relaunch: function () {
        return invoke("plugin:process|restart");
      }
    })
  });
})();
