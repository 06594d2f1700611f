// Saving and restoring window size and position:
// window.__SHELL__.windowState. Does nothing without the core API.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, "windowState")) {
    return;
  }
  var invoke = shell.core.invoke;

  // What a save or restore covers; combine with "|".
  var StateFlags = Object.freeze({
    SIZE: 1,
    POSITION: 2,
    MAXIMIZED: 4,
    VISIBLE: 8,
    DECORATIONS: 16,
    FULLSCREEN: 32,
    ALL: 63
  });

  Object.defineProperty(shell, "windowState", {
    enumerable: true,
    value: Object.freeze({
      StateFlags: StateFlags,
      saveWindowState: function (flags) {
        return invoke("plugin:window-state|save_window_state", {
          flags: flags === undefined ? StateFlags.ALL : flags
        });
      },
      restoreState: function (label, flags) {
        return invoke("plugin:window-state|restore_state", {
          label: label,
          flags: flags === undefined ? StateFlags.ALL : flags
        });
      },
      // The name of the file the states are kept in.
      filename: function () {
        return invoke("plugin:window-state|filename");
      }
    })
  });
})();
