// The program in JavaScript for Node 18+, with node:http and node:https (not
// fetch, which would re-encode what it sends) and node:crypto.
#include "Common.h"
#include "Generators.h"
#include "Literals.h"

namespace codegen::detail {
namespace {

// Builds a complete Node script as one string from fixed JavaScript fragments, constants and
// statements made from a Plan. NodeProgram chooses the fragments by plan.command, and
// CommandFunction adds the command's own statements with the help of kDialect and kMultimedia.
// When the script runs, its last fragment starts main; each query, submit or upload then fetches a
// fresh challenge, signs with it and sends the matching cookie back. The fragments call one
// another by name, so renaming a function in one means changing the others and the C++ strings
// that mention it.
constexpr Language kNode = Language::Node;

// The result carries its own quotes, so callers add none: it's becomes 'it\'s'.
std::string Q(std::string_view text) { return Quote(kNode, text); }

// Gives a JavaScript expression that yields a Buffer, whichever spelling the value has. An
// Embedded value calls percentBytes, which the script has only when plan.anyEmbedded is set. The
// explicit 'utf8' in the Native case is also Buffer.from's default, so both text forms give UTF-8
// bytes.
std::string Bytes(const Value& v) {
  switch (v.spelling) {
    case Spelling::Plain:
      return "Buffer.from(" + Q(v.text) + ")";
    case Spelling::Native:
      return "Buffer.from(" + Q(v.text) + ", 'utf8')";
    case Spelling::Embedded:
      return "percentBytes(" + Q(v.percent) + ")";
  }
  return {};
}

// The initialisers match Dialect's members by position, so their order matters. The opening text
// must keep async and the name main: the body's statements use await, and kRun calls main().then.
// "msg" is also the constant that the last step of kMultimedia declares.
const Dialect kDialect{
    kNode, "//", &Bytes, "['", "', ", "]", true, "[", "]", ";", "\nasync function main() {\n",
    "}\n", "  ", "msg"};

// head and tail are the JavaScript around the value's expression: "const x = " with ";" makes a
// declaration, "" with "," an array element.
std::string Line(std::string_view indent, std::string_view head, const Value& v,
                 std::string_view tail, std::string_view label) {
  return ValueLine(kDialect, indent, head, v, tail, label);
}

// Array.from walks code points, so an emoji becomes one "?" and not two. The challenge is read as
// latin1, one character per byte, so each byte from 80 up gives its own "?". In exchange, a base
// address without a path has pathname "/", which is dropped to avoid "//sms/..."; an IPv6 host
// loses its brackets because the request options want the bare address. The path parameter hides
// the node:path module there. A timeout destroys the request with an error, which arrives as
// Failed through the error handler.
constexpr char kHelpers[] = R"JS(
// The exchange failed: its message is the result.
class Failed extends Error {}

// US-ASCII with one "?" for every character outside it: how the digest and
// an upload's text parts read a text.
function asciiBytes(text) {
  return Buffer.from(Array.from(text, (c) => (c.codePointAt(0) < 0x80 ? c : '?')).join(''), 'latin1');
}

// The login name upper-cased: a to z only. Every other character stays as
// it is, letters outside ASCII included.
function upperLogin(login) {
  return login.replace(/[a-z]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 32));
}

function md5hex(bytes) {
  return crypto.createHash('md5').update(bytes).digest('hex');
}

function passwordDigest(challenge) {
  const password = process.env.MORVIX_PASSWORD;
  if (password === undefined) throw new Failed("Set MORVIX_PASSWORD to the account's password");
  // 1. CorpID, the upper-cased login name and the password, nothing between.
  const joined = CORP_ID + upperLogin(LOGIN_NAME) + password;
  // 2. The MD5 of its ASCII bytes as 32 lower-case hex digits: the first
  //    stage. It is as good as the password: never print or keep it.
  const firstStage = md5hex(asciiBytes(joined));
  // 3. The challenge appended exactly as the gateway sent it, nothing trimmed.
  // 4. The MD5 of that as 32 lower-case hex digits: the digest, which
  //    travels in the password's place.
  return md5hex(asciiBytes(firstStage + challenge.toString('latin1')));
}
@FORM@@PERCENT@
// One request on a connection of its own; gives the reply and its body.
function exchange(method, path, cookie, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(GATEWAY);
    const options = {
      method,
      hostname: url.hostname.replace(/^\[(.*)\]$/, '$1'),
      port: url.port || undefined,
      path: (url.pathname === '/' ? '' : url.pathname) + path,
      headers: { ...headers },
      agent: false,
    };
    if (CA_FILE) options.ca = fs.readFileSync(CA_FILE);
    if (cookie) options.headers.Cookie = cookie;
    if (body) options.headers['Content-Length'] = body.length;
    const client = url.protocol === 'https:' ? https : http;
    const request = client.request(options, (reply) => {
      const chunks = [];
      reply.on('data', (chunk) => chunks.push(chunk));
      reply.on('end', () => {
        if (reply.statusCode < 200 || reply.statusCode > 299) {
          // An HTTP error status ends the exchange: its status line is the result.
          reject(new Failed(`HTTP/${reply.httpVersion} ${reply.statusCode} ${reply.statusMessage}`));
        } else {
          resolve({ reply, data: Buffer.concat(chunks) });
        }
      });
      reply.on('error', (error) => reject(new Failed(error.message)));
    });
    request.on('error', (error) => reject(new Failed(error.message)));
    request.setTimeout(60000, () => request.destroy(new Error('no reply within 60 s')));
    request.end(body);
  });
}

// A fresh challenge: the whole body of the reply, exactly as sent. The
// cookie that comes with it ties it to this client: it goes back with the
// request that uses the challenge.
async function fetchChallenge() {
  const { reply, data } = await exchange('GET', '/sms/getMD5str/');
  const cookies = (reply.headers['set-cookie'] || []).map((c) => c.split(';')[0].trim());
  return { challenge: data, cookie: cookies.join('; ') };
}
)JS";

// formValue loops over bytes, so each field must be a [name, Buffer] pair; a string would yield
// characters instead. padStart keeps two digits for small bytes: 0A gives "%0A", and "a b" gives
// "a%20b". The challenge is sent as its raw bytes, while the digest reads it as US-ASCII. The
// field is MD5str here but MD5Str in an upload. CORP_ID_BYTES and LOGIN_NAME_BYTES are declared
// further down, which works because signedFields is first called from main.
constexpr char kForm[] = R"JS(
// A value in a query or a form body keeps only these bytes as they are:
// letters, digits and ! $ ' ( ) * , - . / : ; ? @. Every other byte (control
// bytes, space, " # % & + < = > [ \ ] ^ _ ` { | } ~, 7F and up, so each byte
// of a character in the code page) becomes "%" and two upper-case hex digits.
const KEPT = new Set(
  Buffer.from("!$'()*,-./0123456789:;?@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
);

function formValue(bytes) {
  let out = '';
  for (const b of bytes) {
    out += KEPT.has(b) ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// The account, the digest and the challenge, then the request's own fields,
// each as name=value, joined by "&".
function signedFields(challenge, fields) {
  const digest = passwordDigest(challenge);
  const values = [
    ['CorpID', CORP_ID_BYTES],
    ['LoginName', LOGIN_NAME_BYTES],
    ['Password', Buffer.from(digest)],
    ['MD5str', challenge],
    ...fields,
  ];
  return values.map(([name, value]) => name + '=' + formValue(value)).join('&');
}
)JS";

// The i += 2 skips the two hex digits and the loop's own i++ the "%", so "%C4%E3a" gives the bytes
// C4 E3 61. Characters outside an escape are taken by character code and must therefore be ASCII.
constexpr char kPercent[] = R"JS(
// Bytes written here percent-encoded: Node has no codec for the gateway's
// code page.
function percentBytes(text) {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '%') {
      bytes.push(parseInt(text.substr(i + 1, 2), 16));
      i += 2;
    } else {
      bytes.push(text.charCodeAt(i));
    }
  }
  return Buffer.from(bytes);
}
)JS";

// The signature depends on the challenge, so the target can be built only after the fetch, and the
// cookie from that same fetch must go with it.
constexpr char kQuery[] = R"JS(
async function query(path, fields) {
  const { challenge, cookie } = await fetchChallenge();
  const target = path + '?' + signedFields(challenge, fields);
  return (await exchange('GET', target, cookie)).data;
}
)JS";

// signedFields returns ASCII only, so latin1 gives one byte per character. A Buffer is needed
// because exchange takes Content-Length from its length, which must count bytes.
constexpr char kSubmit[] = R"JS(
async function submit(fields) {
  const { challenge, cookie } = await fetchChallenge();
  const body = Buffer.from(signedFields(challenge, fields), 'latin1');
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  return (await exchange('POST', '/sms/putMt/', cookie, body, headers)).data;
}
)JS";

// getMonth counts from 0, hence the + 1: March is 2 and becomes "03". The parts are strings so
// that callers join them with + instead of adding them.
constexpr char kTime[] = R"JS(
// The local time's fields, two digits each, milliseconds three.
function timeParts(now = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return {
    year: String(now.getFullYear()),
    month: two(now.getMonth() + 1),
    day: two(now.getDate()),
    hour: two(now.getHours()),
    minute: two(now.getMinutes()),
    second: two(now.getSeconds()),
    millis: String(now.getMilliseconds()).padStart(3, '0'),
  };
}
)JS";

// On 9 March 2025 at 14:05:07.042 the boundary is "--------030925140507042". The header names it
// as it is, each part starts with two more hyphens, and the closing line also ends in two. The
// file's content goes in as a Buffer, so no text conversion touches it. Quotes and line breaks in
// the file name are replaced because they would end the quoted name or the header line.
constexpr char kUpload[] = R"JS(
async function upload(file, contentType) {
  const { challenge, cookie } = await fetchChallenge();
  const digest = passwordDigest(challenge);
  let content;
  try {
    content = fs.readFileSync(file);
  } catch (error) {
    throw new Failed(`Cannot open file "${file}": ${error.message}`);
  }
  // The boundary: eight hyphens and the local time as month, day, two-digit
  // year, hour, minute, second and milliseconds.
  const t = timeParts();
  const boundary =
    '--------' + t.month + t.day + t.year.slice(-2) + t.hour + t.minute + t.second + t.millis;
  const dash = '--' + boundary;
  const textPart = (name, value) =>
    Buffer.concat([
      Buffer.from(`${dash}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n`),
      value,
      Buffer.from('\r\n'),
    ]);
  // The file name as US-ASCII; its quotes and line breaks as %22, %0D, %0A.
  const fileName = asciiBytes(file)
    .toString('latin1')
    .replace(/"/g, '%22')
    .replace(/\r/g, '%0D')
    .replace(/\n/g, '%0A');
  // Four text parts, their values as US-ASCII ("?" for any other character),
  // then the file; every line ends in CR LF.
  const body = Buffer.concat([
    textPart('CorpID', asciiBytes(CORP_ID)),
    textPart('LoginName', asciiBytes(LOGIN_NAME)),
    textPart('Password', Buffer.from(digest)),
    textPart('MD5Str', asciiBytes(challenge.toString('latin1'))),
    Buffer.from(
      `${dash}\r\nContent-Disposition: form-data; name="F"; filename="${fileName}"\r\n` +
        `Content-Type: ${contentType}\r\n\r\n`,
      'latin1',
    ),
    content,
    Buffer.from(`\r\n${dash}--\r\n`),
  ]);
  const headers = { 'Content-Type': 'multipart/form-data; boundary=' + boundary };
  return (await exchange('POST', '/sms/FileUpLoad/', cookie, body, headers)).data;
}
)JS";

// reference turns "100 abc\r\n" into the bytes of "abc", and a bare "100" into an empty Buffer. In
// workingFile the 'wx' flag makes opening fail with EEXIST when the name is taken, so checking and
// creating are one step; names run from the plain stem to "-999". Other errors are rethrown and
// become Failed in the outer catch. The last throw stands outside that try so that its message is
// not wrapped again.
constexpr char kWorkingFiles[] = R"JS(
// An upload's reply begins with "100"; the rest, trimmed, is the stored
// file's reference.
function reference(reply, what) {
  if (reply.subarray(0, 3).toString('latin1') !== '100') {
    throw new Failed(`The ${what} upload failed: ${reply.toString('utf8')}`);
  }
  let start = 3;
  let end = reply.length;
  while (start < end && reply[start] <= 0x20) start++;
  while (end > start && reply[end - 1] <= 0x20) end--;
  return reply.subarray(start, end);
}

// A working file in $XDG_CACHE_HOME/morvix (else ~/.cache/morvix), named by
// the local time as YYYYMMDDHHNNSSZZZ and the extension, made new (mode 600)
// and never over another: a taken name gets "-1", "-2", ...
function workingFile(extension, content) {
  let cache = process.env.XDG_CACHE_HOME || '';
  if (!cache.startsWith('/')) cache = path.join(process.env.HOME || '/', '.cache');
  const directory = path.join(cache, 'morvix');
  const t = timeParts();
  const stem = t.year + t.month + t.day + t.hour + t.minute + t.second + t.millis;
  try {
    fs.mkdirSync(directory, { recursive: true });
    for (let n = 0; n < 1000; n++) {
      const file = path.join(directory, stem + (n > 0 ? `-${n}` : '') + extension);
      let fd;
      try {
        fd = fs.openSync(file, 'wx', 0o600);
      } catch (error) {
        if (error.code === 'EEXIST') continue;
        throw error;
      }
      try {
        fs.writeSync(fd, content);
      } finally {
        fs.closeSync(fd);
      }
      return file;
    }
  } catch (error) {
    throw new Failed(`Cannot write a working file in ${directory}: ${error.message}`);
  }
  throw new Failed(`Cannot write a working file in ${directory}: every name is taken`);
}
)JS";

// main must resolve to a Buffer, since the reply is tested by byte and cut with subarray. Setting
// exitCode instead of calling process.exit lets pending output to a pipe drain first. A Failed
// prints its bare message, while other errors keep their type name through String(error). An empty
// reply prints a newline and exits with 1.
constexpr char kRun[] = R"JS(
main().then(
  (reply) => {
    process.stdout.write(reply);
    if (reply.length === 0 || reply[reply.length - 1] !== 0x0a) process.stdout.write('\n');
    const code = reply.subarray(0, 3).toString('latin1');
    process.exitCode = code === '100' || code === '101' ? 0 : 1;
  },
  (error) => {
    process.stderr.write((error instanceof Failed ? error.message : String(error)) + '\n');
    process.exitCode = 1;
  },
);
)JS";

// The string `what` serves both as the JavaScript constant's name and as the label in a failure
// message, so it must be a valid identifier. The last step reads the constants sound, picture and
// text that the earlier ones declare.
const MultimediaSyntax kMultimedia{
    [](const Part& part, const std::string& what) {
      return "  const " + what + " = reference(await upload(" + Q(part.file) + ", " +
             Q(part.contentType) + "), '" + what + "');\n";
    },
    [](const Part& part, const std::string& what) {
      return Line("  ", "const " + what + " = ", part.address, ";", what);
    },
    [](const Value& text) {
      return Line("  ", "const textFile = workingFile('.txt', ", text, ");", "text") +
             "  const text = reference(await upload(textFile, 'text/plain'), 'text');\n";
    },
    [](const Plan& plan) {
      std::string out =
          "  const crlf = Buffer.from('\\r\\n');\n  const description = Buffer.concat([\n";
      // No crlf follows the head, unlike the references, so the next element starts right where
      // the head's bytes end.
      out += Line("    ", "", plan.descriptionHead, ",", "play time");
      if (plan.sound) out += "    sound,\n    crlf,\n";
      out += "    picture,\n    crlf,\n";
      if (plan.text) out += "    text,\n    crlf,\n";
      return out + "  ]);\n  const descriptionFile = workingFile('.ini', description);\n" +
             "  const msg = reference(await upload(descriptionFile, " +
             Q(UntTavrel::ContentTypeFor(".ini")) + "), 'description');\n";
    },
};

}  // namespace

// "mms" needs both groups, since it uploads its parts and then submits a form; "upload" is the one
// command without form fields.
std::string NodeProgram(const Plan& plan) {
  const bool uploads = plan.command == "upload" || plan.command == "mms";
  const bool forms = plan.command != "upload";
  // The system reads the #! line only at the very start of the file, so nothing may be written
  // before it.
  std::string out = "#!/usr/bin/env node\n";
  out += Banner(plan, "node " + BaseName(plan) + ".js", "//");
  out += "'use strict';\n\n";
  out +=
      "const crypto = require('node:crypto');\nconst fs = require('node:fs');\n"
      "const http = require('node:http');\nconst https = require('node:https');\n";
  if (plan.command == "mms") out += "const path = require('node:path');\n";
  out += "\nconst GATEWAY = " + Q(plan.baseAddress) + ";\n";
  // exchange tests CA_FILE for truth, so null leaves options.ca unset.
  out += plan.caFile.empty() ? "const CA_FILE = null; // the system's CA store\n"
                             : "const CA_FILE = " + Q(plan.caFile) + ";\n";
  out += "\n// The account; the password is read from MORVIX_PASSWORD when the program runs.\n";
  // The plain texts are kept beside the encoded bytes below because the digest and an upload's
  // parts work from text.
  out += "const CORP_ID = " + Q(plan.corpId.text) + ";\n";
  out += "const LOGIN_NAME = " + Q(plan.loginName.text) + ";\n";
  // Both markers get a replacement even when it is empty, so that neither is left in the script as
  // stray text.
  std::string helpers = Fill(
      kHelpers, {{"@FORM@", forms ? kForm : ""}, {"@PERCENT@", plan.anyEmbedded ? kPercent : ""}});
  if (forms) {
    // After the helpers: an embedded value needs percentBytes first.
    helpers +=
        "\n// The two as they travel in a query or a form: bytes in the gateway's code page.\n";
    helpers += Line("", "const CORP_ID_BYTES = ", plan.corpId, ";", "CorpID");
    helpers += Line("", "const LOGIN_NAME_BYTES = ", plan.loginName, ";", "LoginName");
  }
  out += helpers;
  if (plan.command == "report" || plan.command == "mo") out += kQuery;
  if (plan.command == "send" || plan.command == "mms") out += kSubmit;
  // The std::string is needed because two character arrays cannot be joined with +. upload calls
  // timeParts, so the two fragments go together.
  if (uploads) out += std::string(kTime) + kUpload;
  if (plan.command == "mms") out += kWorkingFiles;

  out += CommandFunction(kDialect, plan, kMultimedia);
  // This must come last: main starts at once, and the class and constants it uses cannot be read
  // before their declarations have run.
  out += kRun;
  return out;
}

}  // namespace codegen::detail
