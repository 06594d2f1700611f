// Opening addresses and files with the desktop's handlers:
// window.__SHELL__.opener, and the link-click rule below. Does nothing
// without the core API.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, "opener")) {
    return;
  }
  var invoke = shell.core.invoke;
  var Url = URL;
  var OPENED_PROTOCOLS = ["http:", "https:", "mailto:", "tel:"];

  Object.defineProperty(shell, "opener", {
    enumerable: true,
    value: Object.freeze({
      openUrl: function (url, openWith) {
        return invoke("plugin:opener|open_url", { url: String(url), with: openWith });
      },
      openPath: function (path, openWith) {
        return invoke("plugin:opener|open_path", { path: String(path), with: openWith });
      },
      revealItemInDir: function (path) {
        return invoke("plugin:opener|reveal_item_in_dir", { path: String(path) });
      }
    })
  });

  // The target of a link: its own "target" attribute, else that of the
  // document's first base element that has one.
  function linkTarget(link) {
    if (link.hasAttribute("target")) {
      return link.getAttribute("target");
    }
    var base = document.querySelector("base[target]");
    return base ? base.getAttribute("target") : "";
  }

  // A click that would open an http(s), mailto or tel link in a new window
  // (target "_blank", or Control or Shift held) goes to the opener instead.
  // Registered on the window, so that it sees the click after the page's own
  // handlers and leaves alone what they prevented.
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName === "A") {
        link = path[i];
        break;
      }
    }
    if (link === null || !link.href) {
      return;
    }
    if (linkTarget(link) !== "_blank" && !event.ctrlKey && !event.shiftKey) {
      return;
    }
    var url;
    try {
      url = new Url(link.href);
    } catch (error) {
      return;
    }
    if (OPENED_PROTOCOLS.indexOf(url.protocol) < 0) {
      return;
    }
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  });
})();
