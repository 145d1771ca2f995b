// The page around the gauge: the canvas it draws on, full screen on a tap or click, the
// loading picture and the lines that say what happens, the screen kept awake, and the settings
// sheet, which edits the gauge's configuration file where the gauge keeps it (local storage).
'use strict';
var Module = {
  canvas: document.getElementById('canvas'),
  print: function(text) { console.log(text); },
  printErr: function(text) { console.error(text); },
};

(function() {
  var canvas = Module.canvas;
  var body = document.body;
  var INI_KEY = 'tavro:/VELQOAlti.INI';
  var FPS_CHOICES = ['10', '15', '20', '30', '60'];

  // ---- The configuration file, as the gauge keeps it ----
  // Its bytes are kept as the code points 0 to 255 of the stored string; the keys written
  // here are ASCII, so the rest of the file stays byte for byte what it was.

  function readIni() {
    try {
      var text = window.localStorage.getItem(INI_KEY);
      if (text !== null) return text;
    } catch (e) {}
    // Not stored yet: the gauge's first configuration, from its data, once it is loaded.
    try {
      if (window.FS) return FS.readFile('/VELQOAlti.INI', {encoding: 'utf8'});
    } catch (e) {}
    return '';
  }

  // The value of KEY in [SECTION], or null; names are compared without regard to case, and
  // the first occurrence counts, as the gauge reads them.
  function iniValue(text, section, key) {
    var current = null;
    var lines = text.split(/\r?\n/);
    for (var i = 0; i < lines.length; ++i) {
      var line = lines[i].trim();
      var head = /^\[(.*)\]$/.exec(line);
      if (head) { current = head[1].trim().toUpperCase(); continue; }
      if (current !== section || line.charAt(0) === ';') continue;
      var at = line.indexOf('=');
      if (at > 0 && line.slice(0, at).trim().toUpperCase() === key) return line.slice(at + 1).trim();
    }
    return null;
  }

  // TEXT with KEY=VALUE in [SECTION]: the key's line replaced where it is, else added after the
  // section's last line, else a new section at the end. The file's line ends are kept.
  function withIniValue(text, section, key, value) {
    var newline = text.indexOf('\r\n') >= 0 ? '\r\n' : '\n';
    var lines = text.length ? text.split(/\r?\n/) : [];
    var trailing = lines.length && lines[lines.length - 1] === '';
    if (trailing) lines.pop();
    var current = null, sectionEnd = -1;
    for (var i = 0; i < lines.length; ++i) {
      var line = lines[i].trim();
      var head = /^\[(.*)\]$/.exec(line);
      if (head) { current = head[1].trim().toUpperCase(); if (current === section) sectionEnd = i; continue; }
      if (current !== section) continue;
      if (line !== '') sectionEnd = i;
      var at = line.indexOf('=');
      if (line.charAt(0) !== ';' && at > 0 && line.slice(0, at).trim().toUpperCase() === key) {
        lines[i] = key + '=' + value;
        return lines.join(newline) + newline;
      }
    }
    if (sectionEnd >= 0) lines.splice(sectionEnd + 1, 0, key + '=' + value);
    else lines.push('[' + section + ']', key + '=' + value);
    return lines.join(newline) + newline;
  }

  // The night levels the sheet offers, as the keys of a desktop gauge step them.
  var NIGHT_LOWEST = 5, NIGHT_HIGHEST = 100, NIGHT_STEP = 5, NIGHT_DEFAULT = '35';

  function settingsFromIni(text) {
    var fps = (iniValue(text, 'DISPLAY', 'FPS') || '').replace(/^0+(?=\d)/, '');
    var mode = iniValue(text, 'DISPLAY', 'LIGHTMODE');
    var night = (iniValue(text, 'DISPLAY', 'NIGHT') || '').replace(/^\+?0*(?=\d)/, '');
    return {
      fps: fps,
      noDataFlag: iniValue(text, 'DISPLAY', 'NODATAFLAG') !== 'N',
      knob: iniValue(text, 'BROWSER', 'KNOB') !== 'N',
      keepScreenOn: iniValue(text, 'BROWSER', 'KEEPSCREENON') !== 'N',
      // As the gauge reads them: LIGHTS=N turns the lighting off, LIGHTMODE forces night or
      // day, NIGHTTINT=RED is the red light.
      lighting: iniValue(text, 'DISPLAY', 'LIGHTS') === 'N' ? 'OFF' :
                mode === 'NIGHT' || mode === 'DAY' ? mode : 'SIM',
      night: night || NIGHT_DEFAULT,
      nightTint: iniValue(text, 'DISPLAY', 'NIGHTTINT') === 'RED' ? 'RED' : 'WHITE',
    };
  }

  // The night level's choices: every step, and the file's own level where it lies between.
  function nightChoices(current) {
    var select = form.elements.night;
    select.replaceChildren();
    var levels = [];
    for (var level = NIGHT_LOWEST; level <= NIGHT_HIGHEST; level += NIGHT_STEP) levels.push(level);
    var value = parseInt(current, 10);
    if (/^\d+$/.test(current) && value >= NIGHT_LOWEST && value <= NIGHT_HIGHEST &&
        levels.indexOf(value) < 0) {
      levels.push(value);
      levels.sort(function(a, b) { return a - b; });
    }
    levels.forEach(function(level) {
      var option = document.createElement('option');
      option.textContent = String(level);
      select.appendChild(option);
    });
    select.value = levels.indexOf(value) >= 0 ? String(value) : NIGHT_DEFAULT;
  }

  var settings = settingsFromIni(readIni());
  Module.tavroKnob = settings.knob;

  // ---- What the gauge tells the page ----

  Module.tavroPageState = function(state) {
    if (state === 'first-frame') body.dataset.state = 'running';
    if (state === 'no-webgl') {
      body.dataset.state = 'no-webgl';
      document.getElementById('nowebgl').hidden = false;
    }
  };

  var notice = document.getElementById('notice');
  var REFUSED_BEFORE = 'this device may not set the pressure: start the server with ';
  var REFUSED_OPTION = '--allow-writes';
  var REFUSED_AFTER = ' and this device\'s address (or its network)';
  var REFUSED = REFUSED_BEFORE + REFUSED_OPTION + REFUSED_AFTER;
  var refusedTimer = 0;
  // Shown for a few seconds after each refused turn of the knob; a write that is passed on
  // takes it away at once.
  Module.tavroKnobRefused = function(refused) {
    clearTimeout(refusedTimer);
    if (refused) {
      // The option stays on one line.
      var option = document.createElement('code');
      option.style.whiteSpace = 'nowrap';
      option.textContent = REFUSED_OPTION;
      notice.replaceChildren(REFUSED_BEFORE, option, REFUSED_AFTER);
      notice.hidden = false;
      refusedTimer = setTimeout(function() { if (notice.textContent === REFUSED) notice.hidden = true; }, 6000);
    } else if (notice.textContent === REFUSED) {
      notice.hidden = true;
    }
  };

  // ---- The screen kept awake ----
  // The Screen Wake Lock where the browser offers it (a secure context: HTTPS or this
  // computer); elsewhere a muted, inline, looping video, which browsers keep the screen on for
  // while it plays. Its picture is a tiny canvas's stream, so the page needs no media file; it
  // plays only after a user gesture, so it is started by the first tap. body.dataset.awake
  // says which holds: "wakelock", "video" or "none".

  var lock = null;
  var video = null;
  var videoTimer = 0;

  function showAwake() {
    var playing = video && !video.paused;
    body.dataset.awake = lock ? 'wakelock' : playing ? 'video' : 'none';
  }

  function canLock() { return window.isSecureContext && navigator.wakeLock; }

  function requestLock() {
    if (lock || !settings.keepScreenOn || document.visibilityState !== 'visible' || !canLock()) return;
    navigator.wakeLock.request('screen').then(function(sentinel) {
      lock = sentinel;
      stopVideo();
      lock.addEventListener('release', function() { lock = null; showAwake(); });
      showAwake();
    }).catch(function() {});
  }

  function startVideo() {
    if (lock || !settings.keepScreenOn || (video && !video.paused)) return;
    if (!video) {
      var source = document.createElement('canvas');
      source.width = source.height = 2;
      if (!source.captureStream) return;
      var paint = source.getContext('2d');
      var shade = 0;
      var frame = function() {
        shade = shade ? 0 : 1;
        paint.fillStyle = shade ? '#010101' : '#000000';
        paint.fillRect(0, 0, 2, 2);
      };
      frame();
      video = document.createElement('video');
      video.muted = true;
      video.loop = true;
      video.playsInline = true;
      video.setAttribute('muted', '');
      video.setAttribute('playsinline', '');
      video.srcObject = source.captureStream(1);
      // On the page (a video out of the document may not count), but out of the way.
      video.style.cssText = 'position:fixed;left:0;top:0;width:2px;height:2px;opacity:0.01;pointer-events:none';
      body.appendChild(video);
      video.addEventListener('playing', showAwake);
      video.addEventListener('pause', showAwake);
      // A stream of an unchanging canvas has no new frames; one every few seconds keeps it live.
      videoTimer = setInterval(frame, 5000);
    }
    var played = video.play();
    if (played && played.then) played.then(showAwake, showAwake);
  }

  function stopVideo() {
    if (!video) return;
    video.pause();
    clearInterval(videoTimer);
    video.remove();
    video = null;
    showAwake();
  }

  function keepAwake() {
    if (canLock()) requestLock(); else startVideo();
  }

  // A lock ends when the page is hidden; it is asked for again when the page comes back.
  document.addEventListener('visibilitychange', function() {
    if (document.visibilityState === 'visible' && settings.keepScreenOn) {
      if (canLock()) requestLock(); else if (video) startVideo();
    }
  });
  showAwake();
  requestLock();

  // ---- Taps: full screen, the screen kept awake, the settings button ----

  var settingsButton = document.getElementById('open-settings');
  var buttonTimer = 0;
  function showSettingsButton() {
    settingsButton.hidden = false;
    clearTimeout(buttonTimer);
    buttonTimer = setTimeout(function() { settingsButton.hidden = true; }, 5000);
  }

  function onTap() {
    var root = document.documentElement;
    if (!document.fullscreenElement && root.requestFullscreen) root.requestFullscreen().catch(function() {});
    // Some browsers grant a wake lock, and every browser plays a video, only after a gesture.
    if (settings.keepScreenOn) keepAwake();
    showSettingsButton();
  }
  canvas.addEventListener('click', onTap);
  document.getElementById('loading').addEventListener('click', onTap);

  // A long press on the gauge (held still for 0.7 s) opens the settings too.
  var pressTimer = 0, pressX = 0, pressY = 0;
  canvas.addEventListener('pointerdown', function(event) {
    pressX = event.clientX;
    pressY = event.clientY;
    clearTimeout(pressTimer);
    pressTimer = setTimeout(openSettings, 700);
  });
  canvas.addEventListener('pointermove', function(event) {
    if (Math.abs(event.clientX - pressX) > 10 || Math.abs(event.clientY - pressY) > 10) clearTimeout(pressTimer);
  });
  ['pointerup', 'pointercancel', 'pointerleave'].forEach(function(name) {
    canvas.addEventListener(name, function() { clearTimeout(pressTimer); });
  });

  // ---- The settings sheet ----
  // Saved into the configuration file; the page then starts again, and the gauge reads it as
  // at every start.

  var form = document.getElementById('settings');

  function openSettings() {
    clearTimeout(pressTimer);
    var current = settingsFromIni(readIni());
    var fps = FPS_CHOICES.indexOf(current.fps) >= 0 ? current.fps : '30';
    form.elements.fps.value = fps;
    form.elements.nodataflag.checked = current.noDataFlag;
    form.elements.knob.checked = current.knob;
    form.elements.keepscreenon.checked = current.keepScreenOn;
    form.elements.lighting.value = current.lighting;
    nightChoices(current.night);
    form.elements.nighttint.value = current.nightTint;
    form.hidden = false;
    settingsButton.hidden = true;
  }

  settingsButton.addEventListener('click', openSettings);
  form.elements.cancel.addEventListener('click', function() { form.hidden = true; });
  form.addEventListener('submit', function(event) {
    event.preventDefault();
    var text = readIni();
    text = withIniValue(text, 'DISPLAY', 'FPS', form.elements.fps.value);
    text = withIniValue(text, 'DISPLAY', 'NODATAFLAG', form.elements.nodataflag.checked ? 'Y' : 'N');
    text = withIniValue(text, 'BROWSER', 'KNOB', form.elements.knob.checked ? 'Y' : 'N');
    text = withIniValue(text, 'BROWSER', 'KEEPSCREENON', form.elements.keepscreenon.checked ? 'Y' : 'N');
    var lighting = form.elements.lighting.value;
    text = withIniValue(text, 'DISPLAY', 'LIGHTS', lighting === 'OFF' ? 'N' : 'Y');
    if (lighting !== 'OFF') text = withIniValue(text, 'DISPLAY', 'LIGHTMODE', lighting);
    text = withIniValue(text, 'DISPLAY', 'NIGHT', form.elements.night.value);
    text = withIniValue(text, 'DISPLAY', 'NIGHTTINT', form.elements.nighttint.value);
    try {
      window.localStorage.setItem(INI_KEY, text);
    } catch (e) {
      notice.textContent = 'The settings cannot be kept: this browser refuses the page its storage.';
      notice.hidden = false;
      return;
    }
    window.location.reload();
  });
})();
