// Message and file dialogs: window.__SHELL__.dialog. Does nothing without
// the core API.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, "dialog")) {
    return;
  }
  var invoke = shell.core.invoke;

  // `options` is a title text or { title, kind, okLabel, cancelLabel }; the
  // answer is true when the OK (or Yes) button was chosen.
  function message(text, options, okLabel, cancelLabel) {
    var o = typeof options === "string" ? { title: options } : options || {};
    var args = { message: String(text), title: o.title, kind: o.kind };
    args.okLabel = o.okLabel !== undefined ? o.okLabel : okLabel;
    args.cancelLabel = o.cancelLabel !== undefined ? o.cancelLabel : cancelLabel;
    return invoke("plugin:dialog|message", args);
  }

  Object.defineProperty(shell, "dialog", {
    enumerable: true,
    value: Object.freeze({
      message: function (text, options) {
        return message(text, options);
      },
      ask: function (text, options) {
        return message(text, options, "Yes", "No");
      },
      confirm: function (text, options) {
        return message(text, options, "Ok", "Cancel");
      },
      // { title, defaultPath, filters, multiple, directory }: the chosen
      // path(s), or null.
      open: function (options) {
        return invoke("plugin:dialog|open", { options: options || {} });
      },
      // { title, defaultPath, filters }: the chosen path, or null.
      save: function (options) {
        return invoke("plugin:dialog|save", { options: options || {} });
      }
    })
  });
})();
