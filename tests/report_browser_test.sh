#!/usr/bin/env bash
# The night report opened from disk in a real browser (Debian's chromium, headless), on the
# generated demo night: a card per row of meteors.csv, every picture decoded, every clip loaded,
# playable and as long as its frames, the timeline's bars adding up to the meteors, nothing
# asked from outside the page's folder, no error on the console. A screenshot of the page is
# kept as the test's artefact. Skipped (status 77) where chromium is not installed.
#
# usage: report_browser_test.sh <meteordetect> <skygen> <artefact directory>
set -uo pipefail

detector=$(readlink -f "$1") skygen=$(readlink -f "$2") artefacts=$3
browser=$(command -v chromium || command -v chromium-browser) || {
    echo "chromium is not installed: the report is not checked in a browser"
    exit 77
}
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

night=$scratch/night
"$skygen" demo "$night" >/dev/null || fail "skygen demo"
(cd "$night" && "$detector" 640 480 .) >"$scratch/console" 2>&1 || fail "the detector: $(cat "$scratch/console")"
[ -f "$night/report.html" ] || fail "no report.html"
rows=$(($(wc -l <"$night/meteors.csv") - 1))
[ "$rows" -gt 0 ] || fail "the demo night has no meteor"

# The probe is the page itself with a script added at its end, beside it, so that it sees the
# page's own folder; it writes what it found into the page, which --dump-dom prints.
probe=$night/probe.html
sed 's#</body>#<pre id="probe">waiting</pre><script src="probe.js"></script></body>#' \
    "$night/report.html" >"$probe"
cat >"$night/probe.js" <<'JS'
const errors = [];
addEventListener('error', e => errors.push('load ' + (e.target.src || e.message)), true);
function settled(video) {
  return new Promise(done => {
    if (video.readyState >= 4 || video.error) return done();
    video.addEventListener('canplaythrough', done);
    video.addEventListener('error', done);
  });
}
addEventListener('load', async () => {
  const folder = location.href.replace(/[^/]*$/, '');
  const lines = [];
  const images = [...document.querySelectorAll('img')];
  const videos = [...document.querySelectorAll('video')];
  lines.push('cards ' + document.querySelectorAll('article.meteor').length);
  lines.push('images ' + images.length + ' decoded ' + images.filter(i => i.naturalWidth > 0).length);
  await Promise.all(videos.map(settled));
  const plays = await Promise.all(videos.map(v => v.play().then(() => true, () => false)));
  const playable = videos.filter((v, i) => {
    const expected = v.dataset.frames / v.dataset.rate;
    return plays[i] && v.readyState >= 3 && Math.abs(v.duration - expected) < 1 / v.dataset.rate + 0.05;
  });
  lines.push('clips ' + videos.length + ' playable ' + playable.length);
  for (const v of videos) lines.push('clip ' + v.getAttribute('src') + ' state ' + v.readyState +
      ' duration ' + v.duration + ' frames ' + v.dataset.frames + ' error ' + (v.error && v.error.code));
  const bars = [...document.querySelectorAll('svg.timeline rect.bar')];
  lines.push('bars ' + bars.reduce((sum, b) => sum + Number(b.dataset.count), 0));
  const asked = performance.getEntriesByType('resource').map(r => r.name)
      .concat([...document.querySelectorAll('[src],[href]')].map(e => new URL(e.getAttribute('src') || e.getAttribute('href'), location.href).href));
  lines.push('outside ' + asked.filter(u => !u.startsWith(folder)).join(' '));
  lines.push('errors ' + errors.join(' '));
  document.getElementById('probe').textContent = lines.join('\n');
}, { once: true });
JS

flags=(--headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --host-resolver-rules="MAP * ~NOTFOUND"
    --enable-logging=stderr --v=0)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
run_browser() {
    local profile
    profile=$(mktemp -d "$scratch/profile.XXXXXX")
    timeout 60 "$browser" "${flags[@]}" --user-data-dir="$profile" "$@"
}

run_browser --virtual-time-budget=20000 --dump-dom "file://$probe" >"$scratch/dom" 2>"$scratch/log"
report=$(sed -n '/<pre id="probe">/,/<\/pre>/p' "$scratch/dom" | sed 's/<[^>]*>//g')
echo "$report"
line() { grep "^$1" <<<"$report"; }
[ "$(line cards)" = "cards $rows" ] || fail "expected $rows cards"
images=$((rows + 1))
[ "$(line images)" = "images $images decoded $images" ] || fail "expected $images decoded pictures"
[ "$(line 'clips ')" = "clips $rows playable $rows" ] || fail "expected $rows playable clips"
[ "$(line bars)" = "bars $rows" ] || fail "the timeline's bars do not add up to $rows"
[ "$(line outside)" = "outside " ] || fail "requests outside the page's folder"
[ "$(line errors)" = "errors " ] || fail "errors while loading"
# What the page itself says on the console (the browser's own start-up notes are no part of it).
if grep -F 'CONSOLE' "$scratch/log"; then fail "the page wrote to the console"; fi

mkdir -p "$artefacts"
rm -f "$night/probe.html" "$night/probe.js"
run_browser --hide-scrollbars --window-size=1100,1600 --screenshot="$artefacts/report.png" \
    "file://$night/report.html" >/dev/null 2>&1
[ -s "$artefacts/report.png" ] || fail "no screenshot"
echo "screenshot: $artefacts/report.png"
