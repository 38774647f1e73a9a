// The program in PHP 8 with the curl extension; texts in the gateway's code
// page through iconv (glibc's, as the library's).
#include "Common.h"
#include "Generators.h"
#include "Literals.h"

namespace codegen::detail {
namespace {

// Builds a complete PHP script as one string from fixed PHP fragments, constants and statements
// made from a Plan. PhpProgram chooses the fragments by plan.command, and CommandFunction adds the
// command's statements with the help of kDialect and kMultimedia. When the script runs, its last
// fragment calls command(); each query, submit or upload opens one curl handle, fetches a
// challenge on it, signs with that challenge and sends the request on the same handle so that the
// cookie goes back. PHP strings are byte strings, so encoded values need no separate type.
constexpr Language kPhp = Language::Php;

// PHP expands variables inside double quotes, so a "$" in the text is escaped too: a$b becomes
// "a\$b".
std::string Q(std::string_view text) { return Quote(kPhp, text); }

// Gives a PHP expression whose string holds the value's bytes. A Native value is converted when
// the script runs, by encode() and CODE_PAGE. An Embedded one is decoded with rawurldecode, which,
// unlike urldecode, leaves a "+" as it is.
std::string Bytes(const Value& v) {
  switch (v.spelling) {
    case Spelling::Plain:
      return Q(v.text);
    case Spelling::Native:
      return "encode(" + Q(v.text) + ")";
    case Spelling::Embedded:
      return "rawurldecode(" + Q(v.percent) + ")";
  }
  return {};
}

// The initialisers match Dialect's members by position, so their order matters. kRun calls the
// function opened here by its name, command, and expects a string from it. "$msg" is also the
// variable that the last step of kMultimedia assigns.
const Dialect kDialect{kPhp,
                       "//",
                       &Bytes,
                       "['",
                       "', ",
                       "]",
                       true,
                       "[",
                       "]",
                       ";",
                       "\nfunction command(): string\n{\n",
                       "}\n",
                       "    ",
                       "$msg"};

// head and tail are the PHP around the value's expression, so a call can be wrapped round it as
// well: "define('X', " with ");".
std::string Line(std::string_view indent, std::string_view head, const Value& v,
                 std::string_view tail, std::string_view label) {
  return ValueLine(kDialect, indent, head, v, tail, label);
}

constexpr char kHelpers[] = R"PHP(
/** The exchange failed: its message is the result. */
final class Failed extends Exception
{
}

// A text's bytes in the gateway's code page.
function encode(string $text): string
{
    $bytes = iconv('UTF-8', CODE_PAGE, $text);
    if ($bytes === false) {
        throw new Failed('iconv cannot convert a text to ' . CODE_PAGE);
    }
    return $bytes;
}

// US-ASCII with one "?" for every character outside it (the text as UTF-8:
// a character's continuation bytes go, its first byte becomes "?"): how the
// digest and an upload's text parts read a text.
function ascii_bytes(string $text): string
{
    return preg_replace(['/[\x80-\xBF]/', '/[\xC0-\xFF]/'], ['', '?'], $text);
}

// The challenge as US-ASCII: one "?" for each byte outside it.
function ascii_challenge(string $challenge): string
{
    return preg_replace('/[\x80-\xFF]/', '?', $challenge);
}

// The login name upper-cased: a to z only. Every other character stays as
// it is, letters outside ASCII included.
function upper_login(string $login): string
{
    return strtr($login, 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ');
}

function password_digest(string $challenge): string
{
    $password = getenv('MORVIX_PASSWORD');
    if ($password === false) {
        throw new Failed("Set MORVIX_PASSWORD to the account's password");
    }
    // 1. CorpID, the upper-cased login name and the password, nothing between.
    $joined = CORP_ID . upper_login(LOGIN_NAME) . $password;
    // 2. The MD5 of its ASCII bytes as 32 lower-case hex digits: the first
    //    stage. It is as good as the password: never print or keep it.
    $first_stage = md5(ascii_bytes($joined));
    // 3. The challenge appended exactly as the gateway sent it, nothing trimmed.
    // 4. The MD5 of that as 32 lower-case hex digits: the digest, which
    //    travels in the password's place.
    return md5($first_stage . ascii_challenge($challenge));
}
@FORM@
// One exchange is one curl handle: the challenge and the request that uses
// it go on the same handle, whose cookie engine (in memory only) sends the
// challenge's cookie back.
function new_handle(): CurlHandle
{
    $curl = curl_init();
    curl_setopt_array($curl, [
        CURLOPT_RETURNTRANSFER => true,
        CURLOPT_FOLLOWLOCATION => true,
        CURLOPT_HTTP_VERSION => CURL_HTTP_VERSION_1_1, // the gateway speaks HTTP/1.1
        CURLOPT_COOKIEFILE => '',
        CURLOPT_CONNECTTIMEOUT => 15,
        CURLOPT_TIMEOUT => 60,
    ]);
    if (CA_FILE !== '') {
        curl_setopt($curl, CURLOPT_CAINFO, CA_FILE);
    }
    return $curl;
}

// One request on the handle: a GET, or a POST of the body. An HTTP error
// status ends the exchange: its status line is the result.
function request(CurlHandle $curl, string $path, ?string $body = null, array $headers = []): string
{
    $status_line = '';
    curl_setopt_array($curl, [
        CURLOPT_URL => GATEWAY . $path,
        // We send the body at once: no waiting for "100 Continue".
        CURLOPT_HTTPHEADER => array_merge($headers, ['Expect:']),
        CURLOPT_HEADERFUNCTION => function ($curl, string $line) use (&$status_line): int {
            if (strncmp($line, 'HTTP/', 5) === 0) {
                $status_line = rtrim($line, "\r\n");
            }
            return strlen($line);
        },
    ]);
    if ($body === null) {
        curl_setopt($curl, CURLOPT_HTTPGET, true);
    } else {
        curl_setopt($curl, CURLOPT_POST, true);
        curl_setopt($curl, CURLOPT_POSTFIELDS, $body);
    }
    $reply = curl_exec($curl);
    if ($reply === false) {
        throw new Failed(curl_error($curl));
    }
    $status = curl_getinfo($curl, CURLINFO_RESPONSE_CODE);
    if ($status < 200 || $status > 299) {
        throw new Failed($status_line);
    }
    return $reply;
}

// A fresh challenge: the whole body of the reply, exactly as sent.
function fetch_challenge(CurlHandle $curl): string
{
    return request($curl, '/sms/getMD5str/');
}
)PHP";

// The test must be !== false because "!" stands at position 0 of KEPT, which a loose test would
// take for not found. In the format, "%%" is a literal percent sign and "%02X" pads, so byte 0A
// gives "%0A". array_merge renumbers the fields and appends them; the + operator would drop those
// whose indexes 0 to 3 are already taken. Comments in these fragments must not contain "?"
// directly followed by ">", which would leave PHP mode.
constexpr char kForm[] = R"PHP(
// A value in a query or a form body keeps only these bytes as they are:
// letters, digits and ! $ ' ( ) * , - . / : ; ? @. Every other byte (control
// bytes, space, " # % & + < = > [ \ ] ^ _ ` { | } ~, 7F and up, so each byte
// of a character in the code page) becomes "%" and two upper-case hex digits.
const KEPT = '!$\'()*,-./0123456789:;?@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';

function form_value(string $bytes): string
{
    $out = '';
    for ($i = 0; $i < strlen($bytes); $i++) {
        $c = $bytes[$i];
        $out .= strpos(KEPT, $c) !== false ? $c : sprintf('%%%02X', ord($c));
    }
    return $out;
}

// The account, the digest and the challenge, then the request's own fields,
// each as name=value, joined by "&".
function signed_fields(string $challenge, array $fields): string
{
    $values = array_merge([
        ['CorpID', CORP_ID_BYTES],
        ['LoginName', LOGIN_NAME_BYTES],
        ['Password', password_digest($challenge)],
        ['MD5str', $challenge],
    ], $fields);
    $pairs = [];
    foreach ($values as [$name, $value]) {
        $pairs[] = $name . '=' . form_value($value);
    }
    return implode('&', $pairs);
}
)PHP";

// Both requests must use the same $curl, since the cookie that ties the challenge to this client
// lives only in that handle.
constexpr char kQuery[] = R"PHP(
function query(string $path, array $fields): string
{
    $curl = new_handle();
    $challenge = fetch_challenge($curl);
    return request($curl, $path . '?' . signed_fields($challenge, $fields));
}
)PHP";

// Passing a body, even an empty one, is what makes request send a POST; null means GET. After the
// challenge's GET, the same handle is switched to POST there.
constexpr char kSubmit[] = R"PHP(
function submit(array $fields): string
{
    $curl = new_handle();
    $challenge = fetch_challenge($curl);
    $body = signed_fields($challenge, $fields);
    return request($curl, '/sms/putMt/', $body, ['Content-Type: application/x-www-form-urlencoded']);
}
)PHP";

// On 9 March 2025 at 14:05:07.042 the format 'mdyHisv' gives 030925140507042 after the eight
// hyphens. The body is built as a string because curl would write its own multipart body and
// boundary if it were given an array. The @ silences PHP's warning, which could otherwise mix with
// the reply on standard output; the Failed reports the error instead. The digest must come from
// the challenge fetched on this handle.
constexpr char kUpload[] = R"PHP(
function upload(string $file, string $content_type): string
{
    $curl = new_handle();
    $challenge = fetch_challenge($curl);
    $digest = password_digest($challenge);
    $content = is_file($file) ? @file_get_contents($file) : false;
    if ($content === false) {
        throw new Failed("Cannot open file \"$file\"");
    }
    // The boundary: eight hyphens and the local time (in PHP's date.timezone)
    // as month, day, two-digit year, hour, minute, second and milliseconds.
    $boundary = '--------' . (new DateTime())->format('mdyHisv');
    $dash = '--' . $boundary;
    $text_part = fn (string $name, string $value): string =>
        "$dash\r\nContent-Disposition: form-data; name=\"$name\"\r\n\r\n$value\r\n";
    // The file name as US-ASCII; its quotes and line breaks as %22, %0D, %0A.
    $file_name = strtr(ascii_bytes($file), ['"' => '%22', "\r" => '%0D', "\n" => '%0A']);
    // Four text parts, their values as US-ASCII ("?" for any other character),
    // then the file; every line ends in CR LF.
    $body = $text_part('CorpID', ascii_bytes(CORP_ID))
        . $text_part('LoginName', ascii_bytes(LOGIN_NAME))
        . $text_part('Password', $digest)
        . $text_part('MD5Str', ascii_challenge($challenge))
        . "$dash\r\nContent-Disposition: form-data; name=\"F\"; filename=\"$file_name\"\r\n"
        . "Content-Type: $content_type\r\n\r\n"
        . $content
        . "\r\n$dash--\r\n";
    return request($curl, '/sms/FileUpLoad/', $body, ['Content-Type: multipart/form-data; boundary=' . $boundary]);
}
)PHP";

// reference turns "100 abc\r\n" into "abc"; the ".." in trim's list is a range covering every byte
// from 00 to 20. The second is_dir accepts a directory that another process made between the first
// check and mkdir. Mode 'x' refuses an existing file, and file_exists then tells a taken name,
// which moves on to the next suffix, from a directory that cannot be written. chmod comes before
// fwrite, so the mode is narrowed before any content is in the file.
constexpr char kWorkingFiles[] = R"PHP(
// An upload's reply begins with "100"; the rest, trimmed, is the stored
// file's reference.
function reference(string $reply, string $what): string
{
    if (strncmp($reply, '100', 3) !== 0) {
        throw new Failed("The $what upload failed: $reply");
    }
    return trim(substr($reply, 3), "\x00..\x20");
}

// A working file in $XDG_CACHE_HOME/morvix (else ~/.cache/morvix), named by
// the local time (in PHP's date.timezone) as YYYYMMDDHHNNSSZZZ and the
// extension, made new (mode 600) and never over another: a taken name gets
// "-1", "-2", ...
function working_file(string $extension, string $content): string
{
    $cache = (string) getenv('XDG_CACHE_HOME');
    if (!str_starts_with($cache, '/')) {
        $home = (string) getenv('HOME');
        $cache = rtrim($home === '' ? '/' : $home, '/') . '/.cache';
    }
    $directory = rtrim($cache, '/') . '/morvix';
    if (!is_dir($directory) && !@mkdir($directory, 0777, true) && !is_dir($directory)) {
        throw new Failed("Cannot create directory \"$directory\"");
    }
    $stem = (new DateTime())->format('YmdHisv');
    for ($n = 0; $n < 1000; $n++) {
        $path = $directory . '/' . $stem . ($n > 0 ? "-$n" : '') . $extension;
        $handle = @fopen($path, 'x');
        if ($handle === false) {
            if (file_exists($path)) {
                continue;
            }
            throw new Failed("Cannot write a working file in \"$directory\"");
        }
        chmod($path, 0600);
        $written = fwrite($handle, $content);
        fclose($handle);
        if ($written !== strlen($content)) {
            throw new Failed("Cannot write \"$path\"");
        }
        return $path;
    }
    throw new Failed("Cannot write a working file in \"$directory\": every name is taken");
}
)PHP";

// Only Failed is caught; other errors go to PHP's own handling. The strict flag makes in_array
// compare the codes as strings: loosely, "1e2" would equal "100", since PHP compares numeric
// strings by value. An empty reply prints a newline and exits with 1.
constexpr char kRun[] = R"PHP(
try {
    $reply = command();
} catch (Failed $failure) {
    fwrite(STDERR, $failure->getMessage() . "\n");
    exit(1);
}
echo $reply;
if ($reply === '' || substr($reply, -1) !== "\n") {
    echo "\n";
}
exit(in_array(substr($reply, 0, 3), ['100', '101'], true) ? 0 : 1);
)PHP";

// The string `what` names the PHP variable and also labels a failure message, so it must be valid
// as a variable name. The last step reads $sound, $picture and $text, which the earlier ones
// assign.
const MultimediaSyntax kMultimedia{
    [](const Part& part, const std::string& what) {
      return "    $" + what + " = reference(upload(" + Q(part.file) + ", " + Q(part.contentType) +
             "), '" + what + "');\n";
    },
    [](const Part& part, const std::string& what) {
      return Line("    ", "$" + what + " = ", part.address, ";", what);
    },
    [](const Value& text) {
      return Line("    ", "$text_file = working_file('.txt', ", text, ");", "text") +
             "    $text = reference(upload($text_file, 'text/plain'), 'text');\n";
    },
    [](const Plan& plan) {
      // The head is assigned first because the lines below append with .= and need the variable to
      // exist. It gets no line break of its own here, unlike the references.
      std::string out = Line("    ", "$description = ", plan.descriptionHead, ";", "play time");
      if (plan.sound) out += "    $description .= $sound . \"\\r\\n\";\n";
      out += "    $description .= $picture . \"\\r\\n\";\n";
      if (plan.text) out += "    $description .= $text . \"\\r\\n\";\n";
      return out + "    $description_file = working_file('.ini', $description);\n" +
             "    $msg = reference(upload($description_file, " +
             Q(UntTavrel::ContentTypeFor(".ini")) + "), 'description');\n";
    },
};

}  // namespace

// "mms" needs both groups, since it uploads its parts and then submits a form; "upload" is the one
// command without form fields.
std::string PhpProgram(const Plan& plan) {
  const bool uploads = plan.command == "upload" || plan.command == "mms";
  const bool forms = plan.command != "upload";
  // Anything before the opening tag would be printed as output, and declare(strict_types=1) must
  // stay the script's first statement; comments may come between them.
  std::string out = "<?php\n\n";
  out += Banner(plan, "php " + BaseName(plan) + ".php", "//");
  out += "\ndeclare(strict_types=1);\n\n";
  out += "const GATEWAY = " + Q(plan.baseAddress) + ";\n";
  // An empty path is written as "" and not null because new_handle compares CA_FILE with ''
  // strictly.
  out += "const CA_FILE = " + Q(plan.caFile) + ";" +
         (plan.caFile.empty() ? " // \"\": the system's CA store" : "") + "\n";
  // encode() reads CODE_PAGE, so this must come before the define() calls below, which may call
  // encode() as soon as they are reached.
  out +=
      "// The gateway's code page, as iconv names it.\nconst CODE_PAGE = " + Q(plan.nativeCodec) +
      ";\n";
  out += "\n// The account; the password is read from MORVIX_PASSWORD when the program runs.\n";
  out += "const CORP_ID = " + Q(plan.corpId.text) + ";\n";
  out += "const LOGIN_NAME = " + Q(plan.loginName.text) + ";\n";
  // There is a single marker to fill, as PHP decodes Embedded values with a built-in function and
  // needs no helper for it.
  out += Fill(kHelpers, {{"@FORM@", forms ? kForm : ""}});
  if (forms) {
    // Constants cannot hold a call: the two are defined once encoded.
    out += "\n// The two as they travel in a query or a form: bytes in the gateway's code page.\n";
    out += Line("", "define('CORP_ID_BYTES', ", plan.corpId, ");", "CorpID");
    out += Line("", "define('LOGIN_NAME_BYTES', ", plan.loginName, ");", "LoginName");
  }
  if (plan.command == "report" || plan.command == "mo") out += kQuery;
  if (plan.command == "send" || plan.command == "mms") out += kSubmit;
  // No time fragment is needed before this one: upload and working_file format a DateTime
  // themselves.
  if (uploads) out += kUpload;
  if (plan.command == "mms") out += kWorkingFiles;

  out += CommandFunction(kDialect, plan, kMultimedia);
  // This must come last: a const statement takes effect when it is reached, so KEPT and the
  // account's constants have to be in place before command() runs.
  out += kRun;
  return out;
}

}  // namespace codegen::detail
