#!/usr/bin/env bash
# The night report opened from disk in a real browser (Debian's chromium, headless), on the
# generated demo night with a monochrome 16-bit recording of another size added, run in the
# classic form (which skips that recording) and in the night form (which examines all four, into
# another directory): in each, a card per row of meteors.csv, every picture decoded, every clip loaded,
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
"$skygen" ser "$night/d.ser" --width 800 --height 600 --colour-id 0 --depth 16 >/dev/null ||
    fail "skygen ser"

# The probe is the page itself with a script added at its end, beside it, so that it sees the
# page's own folder; it writes what it found into the page, which --dump-dom prints.
cat >"$scratch/probe.js" <<'JS'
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

# The report in `dir` as the browser finds it, against the `meteors` rows of its meteors.csv.
check_report() {
    local dir=$1 form=$2 rows report
    [ -f "$dir/report.html" ] || fail "$form: no report.html"
    rows=$(($(wc -l <"$dir/meteors.csv") - 1))
    [ "$rows" -gt 0 ] || fail "$form: the night has no meteor"
    sed 's#</body>#<pre id="probe">waiting</pre><script src="probe.js"></script></body>#' \
        "$dir/report.html" >"$dir/probe.html"
    cp "$scratch/probe.js" "$dir/"
    run_browser --virtual-time-budget=20000 --dump-dom "file://$dir/probe.html" >"$scratch/dom" \
        2>"$scratch/log"
    rm -f "$dir/probe.html" "$dir/probe.js"
    report=$(sed -n '/<pre id="probe">/,/<\/pre>/p' "$scratch/dom" | sed 's/<[^>]*>//g')
    echo "$form: $report"
    line() { grep "^$1" <<<"$report"; }
    [ "$(line cards)" = "cards $rows" ] || fail "$form: expected $rows cards"
    local images=$((rows + 1))
    [ "$(line images)" = "images $images decoded $images" ] || fail "$form: expected $images decoded pictures"
    [ "$(line 'clips ')" = "clips $rows playable $rows" ] || fail "$form: expected $rows playable clips"
    [ "$(line bars)" = "bars $rows" ] || fail "$form: the timeline's bars do not add up to $rows"
    [ "$(line outside)" = "outside " ] || fail "$form: requests outside the page's folder"
    [ "$(line errors)" = "errors " ] || fail "$form: errors while loading"
    # What the page itself says on the console (the browser's own notes are no part of it).
    if grep -F 'CONSOLE' "$scratch/log"; then fail "$form: the page wrote to the console"; fi
}

(cd "$night" && "$detector" 640 480 .) >"$scratch/console" 2>&1 || fail "the detector: $(cat "$scratch/console")"
grep -Fq 'skipped: image size 800 x 600 differs from 640 x 480: recording skipped' \
    "$night/report.html" || fail "the classic form's report does not name the recording it skipped"
check_report "$night" "classic form"
mkdir "$scratch/out"
"$detector" --output "$scratch/out" "$night" >"$scratch/console" 2>&1 || fail "the night form: $(cat "$scratch/console")"
nightOut=$(dirname "$(find "$scratch/out" -name report.html | head -1)")
check_report "$nightOut" "night form"

mkdir -p "$artefacts"
run_browser --hide-scrollbars --window-size=1100,1600 --screenshot="$artefacts/report.png" \
    "file://$nightOut/report.html" >/dev/null 2>&1
[ -s "$artefacts/report.png" ] || fail "no screenshot"
echo "screenshot: $artefacts/report.png"
