// The shell's global page API: window.__SHELL__ with invoke, callbacks and
// the core areas (app, event, image, menu, path, resources, tray, webview,
// window). Runs at document start in the top frame, before the page's own
// scripts. Where the backend gives the top document a native entry point
// (window.__shell_bridge), it takes it before any page script can, and its
// calls of one turn of the page's loop travel as one message; elsewhere it
// talks through DOM events on the document (see README.md).
//
// Kept to a form that the build can join into one line: every statement
// ends with a semicolon, no regular-expression or template literals.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__SHELL__")) {
    return;
  }

  // Taken now, so that a page replacing them later cannot break the bridge.
  var doc = document;
  var listen = EventTarget.prototype.addEventListener;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var PromiseType = Promise;
  var Bytes = Uint8Array;
  var BufferType = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var toArray = Array.from;
  var apply = Reflect.apply;
  var create = Object.create;

  var REQUEST = "__shell_ipc_request";
  var REPLY = "__shell_ipc_reply";
  var CALLBACK = "__shell_ipc_callback";

  // Calls waiting for their reply, and callbacks native code may call, by id.
  var pending = Object.create(null);
  var callbacks = Object.create(null);
  var nextId = 1;

  function readMessage(event) {
    if (typeof event.detail !== "string") {
      return null;
    }
    try {
      var message = parse(event.detail);
      return message !== null && typeof message === "object" ? message : null;
    } catch (error) {
      return null;
    }
  }

  // Raw bytes (an ArrayBuffer or a view of one) travel as {"__bytes": [...]},
  // which the bridge hands to the command as bytes; anything else as JSON.
  function payloadOf(args) {
    if (args === undefined) {
      return {};
    }
    if (args instanceof BufferType) {
      return { __bytes: toArray(new Bytes(args)) };
    }
    if (isView(args)) {
      return { __bytes: toArray(new Bytes(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return args;
  }

  function settle(reply) {
    if (reply === null || typeof reply !== "object" || !(reply.id in pending)) {
      return;
    }
    var call = pending[reply.id];
    delete pending[reply.id];
    if (reply.ok === true) {
      call.resolve(reply.value);
    } else {
      call.reject(reply.value);
    }
  }

  // The native entry point: native code calls `receive` with a JSON array
  // of replies; `post` takes request texts, one per argument.
  function receive(text) {
    var replies;
    try {
      replies = parse(text);
    } catch (error) {
      return;
    }
    if (replies === null || typeof replies !== "object") {
      return;
    }
    for (var i = 0; i < replies.length; i++) {
      settle(replies[i]);
    }
  }
  var entry = window.__shell_bridge;
  var post = typeof entry === "function" ? entry(receive) : null;
  var enqueue = post !== null ? queueMicrotask : null;

  // Requests of this turn of the loop, sent together from a microtask. An
  // object without a prototype, so that no setter a page puts on
  // Array.prototype or Object.prototype sees them; sent in slices, as a call
  // takes a bounded number of arguments.
  var SLICE = 8192;
  var queue = null;
  var queued = 0;
  function flush() {
    var batch = queue;
    var count = queued;
    queue = null;
    queued = 0;
    for (var start = 0; start < count; start += SLICE) {
      var args = batch;
      var end = count;
      if (count > SLICE) {
        end = start + SLICE < count ? start + SLICE : count;
        args = create(null);
        for (var i = start; i < end; i++) {
          args[i - start] = batch[i];
        }
      }
      args.length = end - start;
      apply(post, undefined, args);
    }
  }

  // Without a native entry point: one request event, filled and dispatched
  // again for every call (a new event per call costs an allocation and a
  // wrapper in the listener's world). A call made while it is being
  // dispatched (from a listener of it) gets an event of its own.
  var request = new Custom(REQUEST);
  var fill = Custom.prototype.initCustomEvent;
  var sending = false;
  function send(detail) {
    if (post !== null) {
      if (queue === null) {
        queue = create(null);
        enqueue(flush);
      }
      queue[queued++] = detail;
      return;
    }
    if (sending) {
      dispatch.call(doc, new Custom(REQUEST, { detail: detail }));
      return;
    }
    sending = true;
    try {
      fill.call(request, REQUEST, false, false, detail);
      dispatch.call(doc, request);
    } finally {
      sending = false;
    }
  }

  // Sends one command; the promise settles with the reply's value, or fails
  // with the reply's error text.
  function invoke(cmd, args) {
    return new PromiseType(function (resolve, reject) {
      var id = nextId++;
      var detail;
      try {
        detail = stringify({ id: id, cmd: String(cmd), payload: payloadOf(args) });
      } catch (error) {
        reject(error);
        return;
      }
      pending[id] = { resolve: resolve, reject: reject };
      send(detail);
    });
  }

  if (post === null) {
    listen.call(doc, REPLY, function (event) {
      settle(readMessage(event));
    });
  }

  // A function native code may call later by its id (event handlers,
  // progress reports); `once` forgets it after the first call.
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks[id] = { fn: fn, once: once === true };
    return id;
  }

  function unregisterCallback(id) {
    delete callbacks[id];
  }

  listen.call(doc, CALLBACK, function (event) {
    var message = readMessage(event);
    if (message === null || !(message.id in callbacks)) {
      return;
    }
    var entry = callbacks[message.id];
    if (entry.once) {
      delete callbacks[message.id];
    }
    entry.fn(message.payload);
  });

  // "set_as_app_menu" -> "setAsAppMenu".
  function camel(name) {
    var out = "";
    var upper = false;
    for (var i = 0; i < name.length; i++) {
      var c = name.charAt(i);
      if (c === "_") {
        upper = true;
      } else {
        out += upper ? c.toUpperCase() : c;
        upper = false;
      }
    }
    return out;
  }

  // One method per command of an area, each invoking "plugin:<area>|<command>"
  // with its one argument object.
  function area(name, commands) {
    var api = {};
    commands.split(" ").forEach(function (command) {
      api[camel(command)] = function (args) {
        return invoke("plugin:" + name + "|" + command, args);
      };
    });
    return api;
  }

  // Events: a handler gets { event, id, payload } for each event; listen
  // resolves to a function that stops listening.
  var event = {
    listen: function (name, handler, options) {
      var target = options && options.target !== undefined ? options.target : { kind: "Any" };
      var handlerId = transformCallback(handler);
      return invoke("plugin:event|listen", { event: name, target: target, handler: handlerId }).then(
        function (eventId) {
          return function () {
            unregisterCallback(handlerId);
            return invoke("plugin:event|unlisten", { event: name, eventId: eventId });
          };
        },
        function (error) {
          unregisterCallback(handlerId);
          throw error;
        }
      );
    },
    once: function (name, handler, options) {
      var fired = false;
      var stop = null;
      return event.listen(name, function (message) {
        if (fired) {
          return;
        }
        fired = true;
        if (stop !== null) {
          stop();
        }
        handler(message);
      }, options).then(function (unlisten) {
        stop = unlisten;
        if (fired) {
          unlisten();
        }
        return unlisten;
      });
    },
    unlisten: function (name, eventId) {
      return invoke("plugin:event|unlisten", { event: name, eventId: eventId });
    },
    emit: function (name, payload) {
      return invoke("plugin:event|emit", { event: name, payload: payload });
    },
    emitTo: function (target, name, payload) {
      return invoke("plugin:event|emit_to", { target: target, event: name, payload: payload });
    }
  };

  var shell = {};
  function readOnly(object, name, value) {
    defineProperty(object, name, { value: freeze(value), enumerable: true });
  }

  readOnly(shell, "core", {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback
  });
  readOnly(shell, "app", area("app",
    "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers " +
    "fetch_profile_identifiers identifier name register_listener remove_data_store " +
    "remove_listener remove_profile set_app_theme set_dock_visibility " +
    "supports_multiple_windows toolkit_version version"));
  readOnly(shell, "event", event);
  readOnly(shell, "image", area("image", "from_bytes from_path new rgba size"));
  readOnly(shell, "menu", area("menu",
    "append create_default get insert is_checked is_enabled items new popup prepend remove " +
    "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu " +
    "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"));
  readOnly(shell, "path", area("path",
    "basename dirname extname is_absolute join normalize resolve resolve_directory " +
    "resolve_external_bin"));
  readOnly(shell, "resources", area("resources", "close"));
  readOnly(shell, "tray", area("tray",
    "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_templated " +
    "set_icon_with_as_template set_menu set_native_icon set_show_menu_on_left_click " +
    "set_show_menu_on_right_click set_temp_dir_path set_title set_tooltip set_visible show_menu"));
  readOnly(shell, "webview", area("webview",
    "clear_all_browsing_data create_webview create_webview_window get_all_webviews " +
    "internal_toggle_devtools print reparent set_webview_auto_resize " +
    "set_webview_background_color set_webview_focus set_webview_position set_webview_size " +
    "set_webview_zoom webview_close webview_hide webview_position webview_show webview_size"));
  readOnly(shell, "window", area("window",
    "activity_name available_monitors center close create current_monitor cursor_position " +
    "destroy get_all_windows hide inner_position inner_size internal_toggle_maximize " +
    "is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen " +
    "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible maximize " +
    "minimize monitor_from_point outer_position outer_size primary_monitor " +
    "request_user_attention scale_factor scene_identifier set_always_on_bottom " +
    "set_always_on_top set_background_color set_badge_count set_badge_label set_closable " +
    "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position " +
    "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable " +
    "set_fullscreen set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size " +
    "set_maximizable set_min_size set_minimizable set_overlay_icon set_position " +
    "set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size " +
    "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style " +
    "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title " +
    "toggle_maximize unmaximize unminimize"));

  // Plugins add their APIs to this object as read-only properties.
  defineProperty(window, "__SHELL__", { value: shell, enumerable: false });
})();
