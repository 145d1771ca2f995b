// The page around the gauge: the canvas it draws on, full screen on a tap or click, and the
// screen kept awake while the page is shown (where the browser offers the Wake Lock API).
'use strict';
var Module = {
  canvas: document.getElementById('canvas'),
  print: function(text) { console.log(text); },
  printErr: function(text) { console.error(text); },
};

(function() {
  var canvas = Module.canvas;
  canvas.addEventListener('click', function() {
    var root = document.documentElement;
    if (document.fullscreenElement || !root.requestFullscreen) return;
    root.requestFullscreen().catch(function() {});
  });

  var lock = null;
  function keepAwake() {
    if (lock || document.visibilityState !== 'visible' || !navigator.wakeLock) return;
    navigator.wakeLock.request('screen').then(function(sentinel) {
      lock = sentinel;
      lock.addEventListener('release', function() { lock = null; });
    }).catch(function() {});
  }
  // A lock ends when the page is hidden; it is asked for again when the page comes back.
  document.addEventListener('visibilitychange', keepAwake);
  // Some browsers grant it only after a user gesture.
  canvas.addEventListener('click', keepAwake);
  keepAwake();
})();
