#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Checks that the README and the manual page agree, and that the docs'
# figures come from the scripts that measured them; exits 1 naming each
# row or figure that does not.
#
# The tables the README and the manual page share say the same: under each
# README heading below, the first table's rows, and in the manual page's
# section of the same name, its .TP entries (tag, then the first paragraph).
# Rows are compared after markup is taken out (Markdown code spans; roff
# fonts, escapes and macros), in order. A man entry may go on after its
# first paragraph (.IP, .PP): what follows is the reference's own detail
# and is not compared. The figures: see figures_of() below.
#
#   scripts/check-docs.sh [README MANPAGE]   (default: README.md docs/createtoken.1.in, and the figures)
#   scripts/check-docs.sh --self-test        (shows that a changed copy fails each check)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

# README heading <TAB> manual page section
shared_sections=$'Output\tOUTPUT\nExit status\tEXIT STATUS\nEnvironment\tENVIRONMENT\nLimits\tLIMITS'

# Prints "section<TAB>key<TAB>meaning" for each row of the first table under
# each shared "## " heading.
readme_rows() {
  awk -F'\t' -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); wanted[pair[1]] = 1 }
    }
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    /^## / { section = substr($0, 4); inTable = 0; done = (section in wanted) ? 0 : 1; next }
    done { next }
    /^\|/ {
      if (!inTable) { inTable = 1; header = 1; next }       # the header row
      if (header) { header = 0; next }                     # the |---| row
      row = $0
      gsub(/\\\|/, "\001", row)                            # an escaped | is text
      gsub(/`/, "", row)
      sub(/^\|/, "", row); sub(/\|[ \t]*$/, "", row)
      cells = split(row, cell, "|")
      meaning = trim(cell[2])
      for (i = 3; i <= cells; i++) meaning = meaning " | " trim(cell[i])
      key = trim(cell[1])
      gsub(/\001/, "|", key); gsub(/\001/, "|", meaning)
      print section "\t" key "\t" meaning
      next
    }
    inTable { done = 1 }                                   # only the first table
  ' "$1"
}

# Prints "section<TAB>tag<TAB>first paragraph" for each .TP entry of each
# shared section, as plain text.
man_rows() {
  awk -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); wanted[pair[2]] = 1 }
    }
    function unescape(s) {
      gsub(/\\f\[[^]]*\]/, "", s); gsub(/\\f\(../, "", s); gsub(/\\f./, "", s)
      gsub(/\\\(aq/, "\047", s); gsub(/\\\((dq|lq|rq)/, "\"", s)
      gsub(/\\\(em/, "--", s); gsub(/\\-/, "-", s)
      gsub(/\\[ ~]/, " ", s); gsub(/\\[&|^]/, "", s); gsub(/\\e/, "\\", s)
      return s
    }
    # The arguments of a font macro, quotes honoured: joined by blanks for
    # .B and .I, run together for the alternating ones (.BR, .IR, ...).
    function macroText(line,    name, rest, args, n, i, c, quoted, arg, text) {
      name = line; sub(/[ \t].*$/, "", name)
      rest = line; if (!sub(/^[^ \t]+[ \t]+/, "", rest)) rest = ""
      n = 0; arg = ""; quoted = 0; inArg = 0
      for (i = 1; i <= length(rest); i++) {
        c = substr(rest, i, 1)
        if (c == "\"") { if (quoted && substr(rest, i + 1, 1) == "\"") { arg = arg c; i++ } else { quoted = !quoted; inArg = 1 } continue }
        if (!quoted && (c == " " || c == "\t")) { if (inArg) { args[++n] = arg; arg = ""; inArg = 0 } continue }
        arg = arg c; inArg = 1
      }
      if (inArg) args[++n] = arg
      text = ""
      for (i = 1; i <= n; i++) text = text ((name == ".B" || name == ".I") && i > 1 ? " " : "") args[i]
      return text
    }
    function flush() {
      if (state != "") print section "\t" tag "\t" body
      state = ""; tag = ""; body = ""
    }
    function add(text) {
      text = unescape(text)
      if (state == "tag") { tag = text; state = "body"; return }
      body = body == "" ? text : (joined ? body text : body " " text)
      joined = 0
    }
    /^\.\\"/ { next }
    /^\.SH/ {
      flush()
      section = $0; sub(/^\.SH[ \t]*/, "", section); gsub(/"/, "", section)
      inSection = section in wanted
      next
    }
    !inSection { next }
    /^\.TP/ { flush(); state = "tag"; next }
    /^\.(B|I|BR|RB|IR|RI|BI|IB)([ \t]|$)/ { if (state != "") add(macroText($0)); next }
    /^\./ { if (state == "body") { flush() } next }     # any other request ends the paragraph
    { if (state != "") { line = $0; if (sub(/\\c$/, "", line)) { add(line); joined = 1 } else add(line) } }
    END { flush() }
  ' "$1"
}

compare() {  # readme-file man-file
  local readme=$1 man=$2
  awk -F'\t' -v readmeName="$readme" -v manName="$man" -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); manSection[pair[1]] = pair[2]; order[i] = pair[1] }
      sectionCount = n
    }
    FILENAME == ARGV[1] { r[$1, $2] = $3; rKeys[$1] = rKeys[$1] (rKeys[$1] == "" ? "" : ", ") "\"" $2 "\""; rCount[$1]++; rAt[$1, rCount[$1]] = $2; next }
    { m[$1, $2] = $3; mKeys[$1] = mKeys[$1] (mKeys[$1] == "" ? "" : ", ") "\"" $2 "\""; mCount[$1]++; mAt[$1, mCount[$1]] = $2; next }
    function problem(text) { print "check-docs: " text > "/dev/stderr"; problems++ }
    END {
      for (s = 1; s <= sectionCount; s++) {
        rs = order[s]; ms = manSection[rs]
        if (!rCount[rs]) { problem(readmeName ": no table under \"## " rs "\""); continue }
        if (!mCount[ms]) { problem(manName ": no .TP entries in section " ms); continue }
        before = problems
        for (i = 1; i <= rCount[rs]; i++) {
          key = rAt[rs, i]
          if (!((ms, key) in m)) { problem(rs ": row \"" key "\" is in " readmeName " but not in " manName " (" ms ")"); continue }
          if (r[rs, key] != m[ms, key]) {
            problem(rs ": row \"" key "\" differs\n  " readmeName ": " r[rs, key] "\n  " manName ": " m[ms, key])
          }
        }
        for (i = 1; i <= mCount[ms]; i++) {
          key = mAt[ms, i]
          if (!((rs, key) in r)) problem(ms ": entry \"" key "\" is in " manName " but not in " readmeName " (" rs ")")
        }
        if (problems == before && rKeys[rs] != mKeys[ms]) {
          problem(rs ": the rows are in a different order\n  " readmeName ": " rKeys[rs] "\n  " manName ": " mKeys[ms])
        }
      }
      if (problems) { print "check-docs: " problems " difference(s) between " readmeName " and " manName > "/dev/stderr"; exit 1 }
    }
  ' <(readme_rows "$readme") <(man_rows "$man")
}

# The figures of README.md, CONTRIBUTING.md and docs/*.md come from the
# scripts that measured them; prints each that does not as "FILE:LINE: what".
# A table of figures (a right-aligned column, or mostly numbers) lies in a
# block that its writer rewrites (scripts/lib/figures.sh): the writer named
# in the block's first marker exists, names itself so and writes figures,
# and the block says when, at which commit and by whom it was written. Prose
# outside the blocks repeats no figure of four or more significant digits
# that a table of figures of the same file holds.
figures_of() {  # doc-file...
  awk '
    function problem(text) { print FILENAME ":" FNR ": " text; problems++ }
    function isFigure(cellText) {
      gsub(/`/, "", cellText)
      return cellText ~ /^[-+]?[0-9][0-9,.]*( ?(%|×|s|ms|M|KiB|MiB|MB))?( \([^)]*\))?$/
    }
    # Figures of four or more significant digits, one a key, as written
    # (fewer would meet the same ratio or count by chance).
    function addNumbers(text, into,    token, digits) {
      while (match(text, /[0-9][0-9,.]*[0-9]/)) {
        token = substr(text, RSTART, RLENGTH); text = substr(text, RSTART + RLENGTH)
        digits = token; gsub(/[^0-9]/, "", digits); sub(/^0+/, "", digits)
        if (length(digits) >= 4) into[token] = 1
      }
    }
    function endFile(    k, token) {
      endTable()
      if (inBlock) { print docFile ":" blockLine ": the figures block has no end marker"; problems++ }
      for (k = 1; k <= proseCount; k++) {
        delete found
        addNumbers(prose[k], found)
        for (token in found) if (token in tableNumber) {
          print docFile ":" proseAt[k] ": repeats " token ", a figure that a table of figures holds"; problems++
        }
      }
      proseCount = 0; delete tableNumber; inBlock = 0
    }
    function endBlock() {
      if (blockText !~ /Written by `[^`]+` on [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]/ || blockText !~ /at commit [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]/) {
        print docFile ":" blockLine ": the figures block does not say \"Written by `WRITER` on DATE ... at commit HASH\""; problems++
      } else if (index(blockText, "Written by `" blockWriter "`") == 0) {
        print docFile ":" blockLine ": the figures block says another writer than " blockWriter; problems++
      }
      inBlock = 0
    }
    function endTable() {
      if (inTable && tableFigures * 2 > tableCells || inTable && tableAligned) {
        if (!inBlock) { print docFile ":" tableLine ": a table of figures that no script writes (see scripts/lib/figures.sh)"; problems++ }
        else for (token in rowNumbers) tableNumber[token] = 1
      }
      delete rowNumbers; tableFigures = 0; tableCells = 0; tableAligned = 0; inTable = 0
    }
    FNR == 1 { if (docFile != "") endFile(); docFile = FILENAME; inCode = 0 }
    /^<!-- figures written by .*; rewritten on every run -->$/ {
      if (inBlock) problem("a figures block inside another")
      inBlock = 1; blockLine = FNR; blockText = ""
      blockWriter = $0; sub(/^<!-- figures written by /, "", blockWriter); sub(/; rewritten on every run -->$/, "", blockWriter)
      path = blockWriter; sub(/ .*/, "", path)
      selfNamed = 0; writes = 0
      while ((getline l < path) > 0) { if (index(l, blockWriter)) selfNamed = 1; if (l ~ /write_figures|figures written by/) writes = 1 }
      close(path)
      if (!selfNamed || !writes) problem("the figures block names the writer " blockWriter ", but " path " does not exist, name itself so or write figures")
      next
    }
    /^<!-- end of figures -->$/ { if (!inBlock) problem("an end of figures without a block"); else { endTable(); endBlock() } next }
    inBlock { blockText = blockText " " $0 }
    /^```/ { inCode = !inCode; next }
    inCode { next }
    {
      line = $0
      isRow = line ~ /^\|/
      if (!isRow && inTable) endTable()
      if (isRow && !inTable) { inTable = 1; tableLine = FNR; tableRow = 0 }
      if (isRow) {
        tableRow++
        if (tableRow == 2 && line ~ /-:/) tableAligned = 1
        if (tableRow > 2) {
          cells = split(line, cell, /[ \t]*\|[ \t]*/)
          for (i = 3; i < cells; i++) { tableCells++; if (isFigure(cell[i])) tableFigures++ }
          addNumbers(line, rowNumbers)
        }
      } else if (!inBlock && line !~ /^(#|<!--)/) {
        prose[++proseCount] = line; proseAt[proseCount] = FNR
      }
    }
    END { endFile(); exit problems > 0 }
  ' "$@"
}

figures() {  # root
  (cd "$1" && figures_of README.md CONTRIBUTING.md docs/*.md) | sed 's/^/check-docs: /' >&2
}

# Changes one row on one side of a scratch copy at a time, and expects the
# check to fail naming that row; the unchanged copy must pass.
# shellcheck disable=SC2016  # the sed scripts match Markdown backticks
self_test() {
  local failures=0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-docs.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  judge() {  # name, what-the-message-must-hold, status, output
    if (($3 == 0)) || ! grep -qF -- "$2" <<<"$4"; then
      echo "self-test: $1: expected a failure saying $2, got status $3:" >&2
      echo "$4" >&2
      failures=$((failures + 1))
    else
      echo "self-test: $1: fails as it should:"
      echo "    ${4//$'\n'/$'\n'    }"
    fi
  }
  expect() {  # name, row-the-message-must-name, sed-script, file-to-change (readme|man)
    local name=$1 row=$2 script=$3 side=$4
    cp "$root/README.md" "$scratch/README.md"
    cp "$root/docs/createtoken.1.in" "$scratch/createtoken.1.in"
    local target="$scratch/README.md"
    [[ $side == man ]] && target="$scratch/createtoken.1.in"
    sed -i -e "$script" "$target"
    if cmp -s "$target" "$([[ $side == man ]] && echo "$root/docs/createtoken.1.in" || echo "$root/README.md")"; then
      echo "self-test: $name: the edit changed nothing (the docs moved on?)" >&2
      failures=$((failures + 1))
      return
    fi
    local output status=0
    output=$(cd "$scratch" && compare README.md createtoken.1.in 2>&1) || status=$?
    judge "$name" "\"$row\"" "$status" "$output"
  }
  cp "$root/README.md" "$root/docs/createtoken.1.in" "$scratch/"
  if ! (cd "$scratch" && compare README.md createtoken.1.in); then
    echo "self-test: the unchanged copies do not pass" >&2
    failures=$((failures + 1))
  fi
  expect "a README meaning changed" "SSL_CERT_DIR" '/^| `SSL_CERT_DIR`/s/colon-separated/comma-separated/' readme
  expect "a man page limit changed" "TLS handshake, from the TCP connection" '/^TLS handshake/{n;s/10 s/20 s/}' man
  expect "a README row dropped" "1" '/^| `1` |/d' readme
  expect "a man page tag renamed" "SSLKEYLOGFILE_TOO" '/^\.SH ENVIRONMENT/,/^\.SH/{s/^\.B SSLKEYLOGFILE$/.B SSLKEYLOGFILE_TOO/}' man
  expect "two README rows swapped" "TZ" '/^| `TZ`/{h;d};/^| `SSLKEYLOGFILE`/G' readme
  # Markup and line breaks are not content: a reflowed entry still agrees.
  cp "$root/README.md" "$root/docs/createtoken.1.in" "$scratch/"
  sed -i -e '/^standard output or error is a pipe/{N;s/\n/ /}' -e 's/^\.B REQUEST_METHOD$/.BR REQUEST_METHOD ""/' \
    "$scratch/createtoken.1.in"
  if cmp -s "$scratch/createtoken.1.in" "$root/docs/createtoken.1.in" ||
    ! (cd "$scratch" && compare README.md createtoken.1.in); then
    echo "self-test: a reflowed manual page entry does not pass (or the edit changed nothing)" >&2
    failures=$((failures + 1))
  fi
  # Each figures check, on a scratch copy of the docs and their writers with
  # one file changed.
  tree() {  # fresh copy in $scratch/tree
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree"
    (cd "$root" && cp --parents -r -t "$scratch/tree" README.md CONTRIBUTING.md docs bench scripts)
  }
  expect_figures() {  # name, text-the-message-must-hold, file (in the tree), sed-script
    local name=$1 text=$2 file=$3 script=$4 output status=0
    tree
    sed -i -e "$script" "$scratch/tree/$file"
    if cmp -s "$scratch/tree/$file" "$root/$file"; then
      echo "self-test: $name: the edit changed nothing (the docs moved on?)" >&2
      failures=$((failures + 1))
      return
    fi
    output=$(figures "$scratch/tree" 2>&1) || status=$?
    judge "$name" "$text" "$status" "$output"
  }
  tree
  if ! figures "$scratch/tree"; then
    echo "self-test: the unchanged docs' figures do not pass" >&2
    failures=$((failures + 1))
  fi
  expect_figures "a table of figures outside any block" "a table of figures that no script writes" docs/robustness.md \
    '$a | Walk | Runs |\n|---|---:|\n| every N | 1,234 |'
  local figure
  figure=$(grep -m1 -oE '^\| `fuzz_[a-z_]+` \| [0-9,]{5,}' "$root/docs/robustness.md" | sed 's/.*| //')
  expect_figures "prose repeating a figure of a table" "repeats ${figure:-(no fuzz figure found)}, a figure" \
    docs/robustness.md "\$a The first target ran ${figure:-?} times."
  expect_figures "a figures block without its stamp" 'does not say "Written by' docs/robustness.md \
    's/^Written by `scripts\/fuzz.sh --figures`/Made by `scripts\/fuzz.sh --figures`/'
  expect_figures "a figures block stamped by another writer" "says another writer than scripts/fuzz.sh --figures" \
    docs/robustness.md 's/^Written by `scripts\/fuzz.sh --figures`/Written by `scripts\/fuzz.sh`/'
  expect_figures "a figures block naming a script that does not write it" "names the writer scripts/lint.sh, but" \
    docs/robustness.md 's/figures written by scripts\/fuzz.sh --figures;/figures written by scripts\/lint.sh;/'
  expect_figures "a figures block without its end" "the figures block has no end marker" docs/robustness.md \
    '$a <!-- figures written by scripts/fuzz.sh --figures; rewritten on every run -->'
  ((failures == 0)) && echo "self-test: passed"
  ((failures == 0))
}

case "${1:-}" in
  --self-test) self_test ;;
  "")
    status=0
    (cd "$root" && compare README.md docs/createtoken.1.in) || status=1
    figures "$root" || status=1
    exit "$status"
    ;;
  *) compare "$1" "${2:?usage: check-docs.sh [README MANPAGE] | --self-test}" ;;
esac
