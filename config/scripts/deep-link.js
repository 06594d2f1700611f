// Deep links: window.__SHELL__.deepLink. Does nothing without the core API.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, "deepLink")) {
    return;
  }
  var invoke = shell.core.invoke;

  Object.defineProperty(shell, "deepLink", {
    enumerable: true,
    value: Object.freeze({
      // The links the program was started with, or null.
      getCurrent: function () {
        return invoke("plugin:deep-link|get_current");
      },
      register: function (scheme) {
        return invoke("plugin:deep-link|register", { protocol: scheme });
      },
      unregister: function (scheme) {
        return invoke("plugin:deep-link|unregister", { protocol: scheme });
      },
      isRegistered: function (scheme) {
        return invoke("plugin:deep-link|is_registered", { protocol: scheme });
      },
      // Calls `handler` with the list of links of each later launch.
      onOpenUrl: function (handler) {
        return shell.event.listen("deep-link://new-url", function (message) {
          handler(message.payload);
        });
      }
    })
  });
})();
