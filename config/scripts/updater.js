// Self-update: window.__SHELL__.updater. Does nothing without the core API.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, "updater")) {
    return;
  }
  var core = shell.core;
  var invoke = core.invoke;

  // Runs one step of an update with a progress callback for its events
  // ({ event: "Started" | "Progress" | "Finished", data }).
  function withProgress(command, rid, onEvent) {
    var handler = core.transformCallback(typeof onEvent === "function" ? onEvent : function () {});
    var done = function () {
      core.unregisterCallback(handler);
    };
    return invoke("plugin:updater|" + command, { rid: rid, onEvent: handler }).then(
      function (value) {
        done();
        return value;
      },
      function (error) {
        done();
        throw error;
      }
    );
  }

  // The update the check found: its metadata and the steps to install it.
  function update(metadata) {
    var rid = metadata.rid;
    return Object.freeze({
      currentVersion: metadata.currentVersion,
      version: metadata.version,
      date: metadata.date,
      body: metadata.body,
      rawJson: metadata.rawJson,
      download: function (onEvent) {
        return withProgress("download", rid, onEvent);
      },
      install: function () {
        return invoke("plugin:updater|install", { rid: rid });
      },
      downloadAndInstall: function (onEvent) {
        return withProgress("download_and_install", rid, onEvent);
      }
    });
  }

  Object.defineProperty(shell, "updater", {
    enumerable: true,
    value: Object.freeze({
      // { timeout, headers, target }: resolves to an update, or null.
      check: function (options) {
        return invoke("plugin:updater|check", options || {}).then(function (metadata) {
          return metadata ? update(metadata) : null;
        });
      }
    })
  });
})();
