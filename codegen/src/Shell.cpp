// The program in bash, with curl, md5sum, iconv and coreutils. The password
// and the first stage go only through builtins and pipes, never into a
// command's arguments (which every user can read in /proc).
#include "Common.h"
#include "Generators.h"
#include "Literals.h"

namespace codegen::detail {
namespace {

constexpr Language kShell = Language::Shell;

std::string Q(std::string_view text) { return Quote(kShell, text); }

// The command that writes the value's bytes in the code page.
std::string Bytes(const Value& v) {
  if (v.spelling == Spelling::Embedded) return "percent_bytes " + Q(v.percent);
  return "encode " + Q(v.text);
}

std::string Comment(std::string_view indent, std::string_view label, const Value& v) {
  if (v.spelling != Spelling::Embedded) return "";
  return std::string(indent) + "# " + std::string(label) + ": " + CommentText(kShell, v.text) +
         "\n";
}

std::string FieldArray(const Plan& plan) {
  std::string out = "fields=(\n";
  for (const Field& f : plan.fields) {
    if (f.runtime) {
      out += "  \"" + f.name + "=$(printf '%s' \"$msg\" | form_value)\"\n";
    } else {
      out += Comment("  ", f.name, f.value);
      out += "  \"" + f.name + "=$(" + Bytes(f.value) + " | form_value)\"\n";
    }
  }
  return out + ")\n";
}

constexpr char kHelpers[] = R"SH(
# Bytes, not characters: every text here is handled byte by byte.
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

fail() {
  printf '%s\n' "$*" >&2
  exit 1
}

# US-ASCII with one "?" for every character outside it (standard input, as
# UTF-8): a character's continuation bytes go, its first byte becomes "?".
# How the digest and an upload's text parts read a text.
ascii() { tr -d '\200-\277' | tr '\300-\377' '?'; }

# The challenge as US-ASCII: one "?" for each byte outside it.
ascii_challenge() { tr '\200-\377' '?' < "$work/challenge"; }

# The login name upper-cased: a to z only. Every other character stays as
# it is, letters outside ASCII included.
# shellcheck disable=SC2018,SC2019  # a to z, not the locale's letters
upper() { tr 'a-z' 'A-Z'; }

md5hex() {
  local sum
  sum=$(md5sum)
  printf '%s' "${sum%% *}"
}

# The digest for the challenge in $work/challenge.
password_digest() {
  [ -n "${MORVIX_PASSWORD+set}" ] || fail "Set MORVIX_PASSWORD to the account's password"
  local first_stage
  # 1. CorpID, the upper-cased login name and the password, nothing between.
  # 2. The MD5 of its ASCII bytes as 32 lower-case hex digits: the first
  #    stage. It is as good as the password: never print or keep it.
  first_stage=$({
    printf '%s' "$CORP_ID"
    printf '%s' "$LOGIN_NAME" | upper
    printf '%s' "$MORVIX_PASSWORD"
  } | ascii | md5hex)
  # 3. The challenge appended exactly as the gateway sent it, nothing trimmed.
  # 4. The MD5 of that as 32 lower-case hex digits: the digest, which travels
  #    in the password's place.
  { printf '%s' "$first_stage"; ascii_challenge; } | md5hex
}
@FORM@
# One request with curl: the reply's body into the file $1, the rest of the
# arguments curl's. An HTTP error status ends the program with its status line.
request() {
  local out=$1 status
  shift
  status=$(curl --silent --show-error --globoff --location --http1.1 --max-time 60 \
@CACERT@    --cookie "$work/cookies" --cookie-jar "$work/cookies" \
    --dump-header "$work/head" --output "$out" --write-out '%{http_code}' "$@") ||
    fail "The exchange failed (curl's message above)"
  case $status in
    2??) ;;
    *) fail "$(grep -a '^HTTP/' "$work/head" | tail -n 1 | tr -d '\r')" ;;
  esac
}

# A fresh challenge: the whole body of the reply, kept in $work/challenge
# exactly as sent. The cookie that comes with it ties it to this client: it
# waits in the cookie file and goes back with the request that uses it.
fetch_challenge() {
  : > "$work/cookies"
  request "$work/challenge" "$GATEWAY/sms/getMD5str/"
}
)SH";

constexpr char kForm[] = R"SH(
# A value in a query or a form body keeps only letters, digits and
# ! $ ' ( ) * , - . / : ; ? @ as they are. Every other byte (control bytes,
# space, " # % & + < = > [ \ ] ^ _ ` { | } ~, 7F and up, so each byte of a
# character in the code page) becomes "%" and two upper-case hex digits.
# Reads the bytes from standard input.
form_value() {
  local byte out=''
  for byte in $(od -An -v -tx1); do
    case $byte in
      2[14789acdef] | 3[0-9abf] | 4? | 5[0-9a] | 6[1-9a-f] | 7[0-9a])
        printf -v byte '%b' "\\x$byte"
        out+=$byte
        ;;
      *) out+="%${byte^^}" ;;
    esac
  done
  printf '%s' "$out"
}

# The account, the digest and the challenge, each as name=value.
signed_fields() {
  printf 'CorpID=%s&LoginName=%s&Password=%s&MD5str=%s' "$CORP_ID_FORM" "$LOGIN_NAME_FORM" \
    "$(password_digest)" "$(form_value < "$work/challenge")"
}
)SH";

constexpr char kEncode[] = R"SH(
# A text's bytes in the gateway's code page.
encode() { printf '%s' "$1" | iconv -f UTF-8 -t "$CODE_PAGE"; }
)SH";

constexpr char kPercent[] = R"SH(
# Bytes written here percent-encoded: a text iconv must not convert (a
# character the code page cannot carry goes as "?", as morvix sends it).
percent_bytes() { printf '%b' "${1//%/\\x}"; }
)SH";

constexpr char kQuery[] = R"SH(
# query PATH FIELD...: the query with the account, the digest, the challenge
# and its own fields.
query() {
  local target=$1 field
  shift
  fetch_challenge
  target+="?$(signed_fields)"
  for field in "$@"; do target+="&$field"; done
  request "$work/reply" "$GATEWAY$target"
}
)SH";

constexpr char kSubmit[] = R"SH(
# submit FIELD...: the message's form body, posted.
submit() {
  local body field
  fetch_challenge
  body=$(signed_fields)
  for field in "$@"; do body+="&$field"; done
  printf '%s' "$body" > "$work/body"
  request "$work/reply" --header 'Content-Type: application/x-www-form-urlencoded' \
    --header 'Expect:' --data-binary "@$work/body" "$GATEWAY/sms/putMt/"
}
)SH";

constexpr char kUpload[] = R"SH(
# A text part of the upload, its value from standard input.
text_part() {
  printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n' "$boundary" "$1"
  cat
  printf '\r\n'
}

# upload FILE TYPE: the file stored on the gateway; the reply in $work/reply.
upload() {
  local file=$1 type=$2 boundary name digest
  fetch_challenge
  digest=$(password_digest)
  if ! [ -f "$file" ] || ! [ -r "$file" ]; then fail "Cannot open file \"$file\""; fi
  # The boundary: eight hyphens and the local time as month, day, two-digit
  # year, hour, minute, second and milliseconds.
  boundary=--------$(date +%m%d%y%H%M%S%3N)
  # The file name as US-ASCII; its quotes and line breaks as %22, %0D, %0A.
  name=$(printf '%s' "$file" | ascii; printf x)
  name=${name%x}
  name=${name//\"/%22}
  name=${name//$'\r'/%0D}
  name=${name//$'\n'/%0A}
  # Four text parts, their values as US-ASCII ("?" for any other character),
  # then the file; every line ends in CR LF.
  {
    printf '%s' "$CORP_ID" | ascii | text_part CorpID
    printf '%s' "$LOGIN_NAME" | ascii | text_part LoginName
    printf '%s' "$digest" | text_part Password
    ascii_challenge | text_part MD5Str
    printf -- '--%s\r\nContent-Disposition: form-data; name="F"; filename="%s"\r\n' \
      "$boundary" "$name"
    printf 'Content-Type: %s\r\n\r\n' "$type"
    cat -- "$file"
    printf '\r\n--%s--\r\n' "$boundary"
  } > "$work/body" || fail "Cannot read file \"$file\""
  request "$work/reply" --header "Content-Type: multipart/form-data; boundary=$boundary" \
    --header 'Expect:' --data-binary "@$work/body" "$GATEWAY/sms/FileUpLoad/"
}
)SH";

constexpr char kWorkingFiles[] = R"SH(
# The text without the characters at 20 hex or below at either end.
trim() {
  local text=$1
  while [ -n "$text" ] && [[ ${text:0:1} < '!' ]]; do text=${text:1}; done
  while [ -n "$text" ] && [[ ${text: -1} < '!' ]]; do text=${text%?}; done
  printf '%s' "$text"
}

# An upload's reply begins with "100"; the rest, trimmed, is the stored
# file's reference. $1 names the upload in the message when it failed.
reference() {
  local reply
  reply=$(cat -- "$work/reply")
  [[ $reply == 100* ]] || fail "The $1 upload failed: $reply"
  trim "${reply#100}"
}

# working_file EXTENSION: standard input written to a new working file in
# $XDG_CACHE_HOME/morvix (else ~/.cache/morvix), named by the local time as
# YYYYMMDDHHNNSSZZZ and the extension, mode 600, never over another (a
# taken name gets "-1", "-2", ...). Its path in $working_path.
working_file() {
  local cache=${XDG_CACHE_HOME:-} home=${HOME:-/} directory stem n=0
  [[ $cache == /* ]] || cache=${home%/}/.cache
  directory=${cache%/}/morvix
  mkdir -p -- "$directory" || fail "Cannot create directory \"$directory\""
  stem=$(date +%Y%m%d%H%M%S%3N)
  working_path=$directory/$stem$1
  until (set -o noclobber && umask 077 && cat > "$working_path") 2> /dev/null; do
    n=$((n + 1))
    [ "$n" -lt 1000 ] || fail "Cannot write a working file in \"$directory\""
    working_path=$directory/$stem-$n$1
  done
}
)SH";

constexpr char kRun[] = R"SH(
# The reply, with a line break after it, and the exit code it calls for.
cat -- "$work/reply"
[ -z "$(tail -c 1 -- "$work/reply")" ] || echo
case $(head -c 3 -- "$work/reply") in
  100 | 101) exit 0 ;;
  *) exit 1 ;;
esac
)SH";

std::string MultimediaMain(const Plan& plan) {
  std::string out;
  const auto element = [&](const Part& part, const char* what) {
    if (part.webAddress) return;
    out += "# The " + std::string(what) + ": a local file, uploaded; its reference.\n";
    out += "upload " + Q(part.file) + " " + Q(part.contentType) + "\n";
    out += std::string(what) + "=$(reference " + what + ")\n";
  };
  if (plan.sound) element(*plan.sound, "sound");
  element(plan.picture, "picture");
  if (plan.text) {
    out += "# The text: a working file in the gateway's code page, uploaded.\n";
    out += Comment("", "text", *plan.text);
    out += "working_file .txt < <(" + Bytes(*plan.text) + ")\n";
    out += "upload \"$working_path\" text/plain\ntext=$(reference text)\n";
  }
  out +=
      "# The frame description: the play time, then the sound's, the picture's\n"
      "# and the text's lines, each ended by CR LF; written and uploaded too.\n";
  out += "{\n" + Comment("  ", "play time", plan.descriptionHead);
  out += "  " + Bytes(plan.descriptionHead) + "\n";
  const auto line = [&](const Part& part, const char* what) {
    if (part.webAddress) {
      out += "  # The " + std::string(what) + ": a web address, which goes as it stands.\n";
      out += Comment("  ", what, part.address);
      out += "  " + Bytes(part.address) + "\n  printf '\\r\\n'\n";
    } else {
      out += "  printf '%s\\r\\n' \"$" + std::string(what) + "\"\n";
    }
  };
  if (plan.sound) line(*plan.sound, "sound");
  line(plan.picture, "picture");
  if (plan.text) out += "  printf '%s\\r\\n' \"$text\"\n";
  out += "} > \"$work/description\"\n";
  out += "working_file .ini < \"$work/description\"\n";
  out += "upload \"$working_path\" " + Q(UntTavrel::ContentTypeFor(".ini")) + "\n";
  out += "msg=$(reference description)\n";
  out += "# The submit: the message's fields, the description's reference as Msg.\n";
  out += FieldArray(plan) + "submit \"${fields[@]}\"\n";
  return out;
}

}  // namespace

std::string ShellProgram(const Plan& plan) {
  const bool uploads = plan.command == "upload" || plan.command == "mms";
  const bool forms = plan.command != "upload";
  std::string out = "#!/usr/bin/env bash\n";
  out += Banner(plan, "bash " + BaseName(plan) + ".sh", "#");
  out += "set -euo pipefail\n\n";
  out += "GATEWAY=" + Q(plan.baseAddress) + "\n";
  out += plan.caFile.empty() ? "" : "CA_FILE=" + Q(plan.caFile) + "\n";
  if (forms)
    out += "# The gateway's code page, as iconv names it.\nCODE_PAGE=" + Q(plan.nativeCodec) + "\n";
  out += "\n# The account; the password is read from MORVIX_PASSWORD when the program runs.\n";
  out += "CORP_ID=" + Q(plan.corpId.text) + "\n";
  out += "LOGIN_NAME=" + Q(plan.loginName.text) + "\n";
  out +=
      Fill(kHelpers, {{"@FORM@", forms ? kForm : ""},
                      {"@CACERT@", plan.caFile.empty() ? "" : "    --cacert \"$CA_FILE\" \\\n"}});
  if (forms) out += kEncode;
  if (plan.anyEmbedded) out += kPercent;
  if (plan.command == "report" || plan.command == "mo") out += kQuery;
  if (plan.command == "send" || plan.command == "mms") out += kSubmit;
  if (uploads) out += kUpload;
  if (plan.command == "mms") out += kWorkingFiles;

  out += "\n# ---- The command ----\n\n";
  if (forms) {
    out +=
        "# The two as they travel in a query or a form: escaped from their bytes in\n"
        "# the gateway's code page.\n";
    out += Comment("", "CorpID", plan.corpId);
    out += "CORP_ID_FORM=$(" + Bytes(plan.corpId) + " | form_value)\n";
    out += Comment("", "LoginName", plan.loginName);
    out += "LOGIN_NAME_FORM=$(" + Bytes(plan.loginName) + " | form_value)\n\n";
  }
  if (plan.command == "send") {
    out +=
        "# The message's fields after the credentials, in the order they travel,\n"
        "# each escaped from its bytes in the gateway's code page.\n";
    out += FieldArray(plan) + "submit \"${fields[@]}\"\n";
  } else if (plan.command == "mms") {
    out += MultimediaMain(plan);
  } else if (plan.command == "upload") {
    out += "upload " + Q(plan.file) + " " + Q(plan.contentType) + "\n";
  } else {
    out += FieldArray(plan) + "query " + Q(plan.queryPath) + " \"${fields[@]}\"\n";
  }
  out += kRun;
  return out;
}

}  // namespace codegen::detail
