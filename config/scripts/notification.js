// Desktop notifications: window.__SHELL__.notification. Does nothing without
// the core API.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, "notification")) {
    return;
  }
  var core = shell.core;
  var invoke = core.invoke;

  function command(name, args) {
    return invoke("plugin:notification|" + name, args);
  }

  // A text is the title alone; otherwise { title, body, icon, ... }.
  function options(value) {
    return typeof value === "string" ? { title: value } : value;
  }

  // Registers `handler` for one kind of notification event; resolves to a
  // function that removes it again.
  function onEvent(kind, handler) {
    var id = core.transformCallback(handler);
    return command("register_listener", { event: kind, handler: id }).then(
      function () {
        return function () {
          core.unregisterCallback(id);
          return command("remove_listener", { event: kind, handler: id });
        };
      },
      function (error) {
        core.unregisterCallback(id);
        throw error;
      }
    );
  }

  Object.defineProperty(shell, "notification", {
    enumerable: true,
    value: Object.freeze({
      isPermissionGranted: function () {
        return command("is_permission_granted");
      },
      // Resolves to "granted", "denied" or "default".
      requestPermission: function () {
        return command("request_permission");
      },
      checkPermissions: function () {
        return command("check_permissions");
      },
      permissionState: function () {
        return command("permission_state");
      },
      sendNotification: function (value) {
        return command("notify", { options: options(value) });
      },
      show: function (value) {
        return command("show", { options: options(value) });
      },
      batch: function (list) {
        return command("batch", { notifications: list.map(options) });
      },
      registerActionTypes: function (types) {
        return command("register_action_types", { types: types });
      },
      pending: function () {
        return command("get_pending");
      },
      cancel: function (ids) {
        return command("cancel", { notifications: ids });
      },
      active: function () {
        return command("get_active");
      },
      removeActive: function (list) {
        return command("remove_active", { notifications: list });
      },
      createChannel: function (channel) {
        return command("create_channel", channel);
      },
      removeChannel: function (id) {
        return command("delete_channel", { id: id });
      },
      channels: function () {
        return command("list_channels");
      },
      onNotificationReceived: function (handler) {
        return onEvent("notification", handler);
      },
      onAction: function (handler) {
        return onEvent("actionPerformed", handler);
      }
    })
  });
})();
