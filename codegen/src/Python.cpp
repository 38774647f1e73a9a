// The program in Python 3, standard library only (http.client, hashlib).
#include "Common.h"
#include "Generators.h"
#include "Literals.h"

namespace codegen::detail {
namespace {

constexpr Language kPython = Language::Python;

std::string Q(std::string_view text) { return Quote(kPython, text); }

// The expression that gives the value's bytes in the code page.
std::string Bytes(const Value& v) {
  // The spelling also decides what else the program must define: CODE_PAGE for Native and
  // percent_bytes for Embedded. PythonProgram writes those under anyNative and anyEmbedded, so a
  // value left out of these flags could name something undefined.
  switch (v.spelling) {
    case Spelling::Plain:
      // A Python bytes literal takes ASCII characters only, which Plain guarantees.
      return "b" + Q(v.text);
    case Spelling::Native:
      return Q(v.text) + ".encode(CODE_PAGE)";
    case Spelling::Embedded:
      return "percent_bytes(" + Q(v.percent) + ")";
  }
  // Reached by none of the three spellings; it only gives the function a value on every path.
  return {};
}

// Positional, so the order must follow Dialect's members. A field comes out as a ('name', bytes)
// tuple in a list, the shape signed_fields needs to append it to its own list. The function must
// be called main because run() calls it, and "msg" must be the variable that the description step
// of kMultimedia assigns.
const Dialect kDialect{
    kPython, "#",    &Bytes, "('", "', ", ")", true, "[", "]", "", "\n\ndef main():\n",
    "",      "    ", "msg"};

std::string Line(std::string_view indent, std::string_view head, const Value& v,
                 std::string_view tail, std::string_view label) {
  return ValueLine(kDialect, indent, head, v, tail, label);
}

// Part of every program; it reads GATEWAY, CA_FILE, CORP_ID and LOGIN_NAME, which PythonProgram
// writes above it. Latin-1 maps each byte of the challenge to one character, so no byte is lost in
// decoding. The digest then sees "?" for a byte of 80 or more, while a form sends the byte itself.
// A login "abé" is upper-cased to "ABé" and hashed as "ABD?" only if a D stood there: here it is
// "AB?". Failures are raised as Failed, which run() catches.
constexpr char kHelpers[] = R"PY(

class Failed(Exception):
    """The exchange failed: its message is the result."""


def ascii_bytes(text):
    # US-ASCII with one "?" for every character outside it: how the digest
    # and an upload's text parts read a text.
    return ''.join(c if ord(c) < 0x80 else '?' for c in text).encode('ascii')


def upper_login(login):
    # The login name upper-cased: a to z only. Every other character stays
    # as it is, letters outside ASCII included.
    return ''.join(chr(ord(c) - 32) if 'a' <= c <= 'z' else c for c in login)


def password_digest(challenge):
    password = os.environ.get('MORVIX_PASSWORD')
    if password is None:
        raise Failed('Set MORVIX_PASSWORD to the account\'s password')
    # 1. CorpID, the upper-cased login name and the password, nothing between.
    joined = CORP_ID + upper_login(LOGIN_NAME) + password
    # 2. The MD5 of its ASCII bytes as 32 lower-case hex digits: the first
    #    stage. It is as good as the password: never print or keep it.
    first_stage = hashlib.md5(ascii_bytes(joined)).hexdigest()
    # 3. The challenge appended exactly as the gateway sent it, nothing trimmed.
    # 4. The MD5 of that as 32 lower-case hex digits: the digest, which
    #    travels in the password's place.
    return hashlib.md5(ascii_bytes(first_stage + challenge)).hexdigest()
@FORM@@PERCENT@

def exchange(method, path, body=None, headers=None):
    # One request on a connection of its own; gives the reply and its body.
    url = urllib.parse.urlsplit(GATEWAY)
    if url.scheme == 'https':
        context = ssl.create_default_context(cafile=CA_FILE)
        connection = http.client.HTTPSConnection(url.hostname, url.port, timeout=30,
                                                 context=context)
    else:
        connection = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    try:
        connection.request(method, url.path + path, body=body, headers=headers or {})
        reply = connection.getresponse()
        data = reply.read()
    except (OSError, http.client.HTTPException) as error:
        raise Failed('%s: %s' % (type(error).__name__, error))
    finally:
        connection.close()
    if not 200 <= reply.status <= 299:
        # An HTTP error status ends the exchange: its status line is the result.
        raise Failed('HTTP/%d.%d %d %s' % (reply.version // 10, reply.version % 10,
                                           reply.status, reply.reason))
    return reply, data


def fetch_challenge():
    # A fresh challenge: the whole body of the reply, exactly as sent. The
    # cookie that comes with it ties it to this client: it goes back with
    # the request that uses the challenge.
    reply, data = exchange('GET', '/sms/getMD5str/')
    cookies = [c.split(';', 1)[0].strip() for c in reply.headers.get_all('Set-Cookie') or []]
    return data.decode('latin-1'), '; '.join(cookies)
)PY";

// Works on bytes already in the code page, so b'a b&c' becomes a%20b%26c and a value's own "&" or
// "=" cannot split the form. Field names are written as they are and must need no encoding. The
// result is pure ASCII, which submit relies on when it encodes the body.
constexpr char kForm[] = R"PY(

# A value in a query or a form body keeps only these bytes as they are:
# letters, digits and ! $ ' ( ) * , - . / : ; ? @. Every other byte (control
# bytes, space, " # % & + < = > [ \ ] ^ _ ` { | } ~, 7F and up, so each byte
# of a character in the code page) becomes "%" and two upper-case hex digits.
KEPT = frozenset(b"!$'()*,-./0123456789:;?@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")


def form_value(data):
    return ''.join(chr(b) if b in KEPT else '%%%02X' % b for b in data)


def signed_fields(challenge, fields):
    # The account, the digest and the challenge, then the request's own
    # fields, each as name=value, joined by "&".
    digest = password_digest(challenge)
    values = [('CorpID', CORP_ID_BYTES), ('LoginName', LOGIN_NAME_BYTES),
              ('Password', digest.encode('ascii')), ('MD5str', challenge.encode('latin-1'))]
    return '&'.join(name + '=' + form_value(value) for name, value in values + fields)
)PY";

// Written only when some value is Embedded. '%A4a' gives the two bytes A4 61; a "+" stays a plus
// sign and is not read as a space.
constexpr char kPercent[] = R"PY(

def percent_bytes(text):
    # Bytes written here percent-encoded: a text that Python's own codec
    # would not encode as the gateway's code page does.
    return urllib.parse.unquote_to_bytes(text)
)PY";

// The challenge and the cookie must come from the same fetch, so each call makes two exchanges:
// one for the pair, one for the query. Index 1 takes the body and drops the reply object.
constexpr char kQuery[] = R"PY(

def query(path, fields):
    challenge, cookie = fetch_challenge()
    target = path + '?' + signed_fields(challenge, fields)
    return exchange('GET', target, headers={'Cookie': cookie})[1]
)PY";

constexpr char kSubmit[] = R"PY(

def submit(fields):
    challenge, cookie = fetch_challenge()
    body = signed_fields(challenge, fields).encode('ascii')
    headers = {'Cookie': cookie, 'Content-Type': 'application/x-www-form-urlencoded'}
    return exchange('POST', '/sms/putMt/', body=body, headers=headers)[1]
)PY";

// Each upload fetches its own challenge, so a multimedia message with several files repeats the
// whole exchange for each. The file is read before the POST, so an unreadable one ends the run
// with nothing uploaded. Milliseconds are padded to three digits: 42999 microseconds give 042. The
// delimiter in the body is the boundary with two more hyphens in front, and the last one also has
// two behind.
constexpr char kUpload[] = R"PY(

def upload(path, content_type):
    challenge, cookie = fetch_challenge()
    digest = password_digest(challenge)
    try:
        with open(path, 'rb') as file:
            content = file.read()
    except OSError as error:
        raise Failed('Cannot open file "%s": %s' % (path, error.strerror))
    # The boundary: eight hyphens and the local time as month, day, two-digit
    # year, hour, minute, second and milliseconds.
    now = datetime.datetime.now()
    boundary = '--------' + now.strftime('%m%d%y%H%M%S') + '%03d' % (now.microsecond // 1000)
    dash = b'--' + boundary.encode('ascii')

    def text_part(name, value):
        return (dash + b'\r\nContent-Disposition: form-data; name="' + name + b'"\r\n\r\n' +
                value + b'\r\n')

    # The file name as US-ASCII; its quotes and line breaks as %22, %0D, %0A.
    file_name = ascii_bytes(path).replace(b'"', b'%22').replace(b'\r', b'%0D')
    file_name = file_name.replace(b'\n', b'%0A')
    # Four text parts, their values as US-ASCII ("?" for any other
    # character), then the file; every line ends in CR LF.
    body = b''.join([
        text_part(b'CorpID', ascii_bytes(CORP_ID)),
        text_part(b'LoginName', ascii_bytes(LOGIN_NAME)),
        text_part(b'Password', digest.encode('ascii')),
        text_part(b'MD5Str', ascii_bytes(challenge)),
        dash + b'\r\nContent-Disposition: form-data; name="F"; filename="' + file_name +
        b'"\r\nContent-Type: ' + content_type.encode('ascii') + b'\r\n\r\n' + content + b'\r\n',
        dash + b'--\r\n',
    ])
    headers = {'Cookie': cookie, 'Content-Type': 'multipart/form-data; boundary=' + boundary}
    return exchange('POST', '/sms/FileUpLoad/', body=body, headers=headers)[1]
)PY";

// A reply of b'100 a.txt\r\n' gives b'a.txt', since bytes 00 to 20 are stripped from both ends.
// O_EXCL makes the test for a taken name and the creation one step. FileExistsError is an OSError,
// so it has to be caught inside the loop, or the first taken name would end the search. The names
// tried run from the bare stem to "-999".
constexpr char kWorkingFiles[] = R"PY(

def reference(reply, what):
    # An upload's reply begins with "100"; the rest, trimmed, is the stored
    # file's reference.
    if not reply.startswith(b'100'):
        raise Failed('The %s upload failed: %s' % (what, reply.decode('utf-8', 'replace')))
    return reply[3:].strip(bytes(range(0x21)))


def working_file(extension, content):
    # A working file in $XDG_CACHE_HOME/morvix (else ~/.cache/morvix), named
    # by the local time as YYYYMMDDHHNNSSZZZ and the extension, made new
    # (mode 600) and never over another: a taken name gets "-1", "-2", ...
    cache = os.environ.get('XDG_CACHE_HOME', '')
    if not cache.startswith('/'):
        cache = os.path.join(os.environ.get('HOME') or '/', '.cache')
    directory = os.path.join(cache, 'morvix')
    now = datetime.datetime.now()
    stem = now.strftime('%Y%m%d%H%M%S') + '%03d' % (now.microsecond // 1000)
    try:
        os.makedirs(directory, exist_ok=True)
        for n in range(1000):
            path = os.path.join(directory, stem + ('-%d' % n if n else '') + extension)
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            except FileExistsError:
                continue
            with os.fdopen(fd, 'wb') as file:
                file.write(content)
            return path
    except OSError as error:
        raise Failed('Cannot write a working file in %s: %s' % (directory, error.strerror))
    raise Failed('Cannot write a working file in %s: every name is taken' % directory)
)PY";

// Must come last, since the call at its end starts the program as soon as Python reaches it. The
// reply goes out as raw bytes, with a line feed added if it has none. Only a reply beginning with
// 100 or 101 exits with 0; an empty one prints a blank line and exits with 1.
constexpr char kRun[] = R"PY(

def run():
    try:
        reply = main()
    except Failed as failure:
        print(failure, file=sys.stderr)
        return 1
    sys.stdout.buffer.write(reply if reply.endswith(b'\n') else reply + b'\n')
    return 0 if reply[:3] in (b'100', b'101') else 1


if __name__ == '__main__':
    sys.exit(run())
)PY";

// The steps of a multimedia message.
const MultimediaSyntax kMultimedia{
    [](const Part& part, const std::string& what) {
      // The word in what is both the Python variable and the label in the failure message, as in
      // picture = reference(upload(...), 'picture'). It must therefore be a valid identifier, and
      // the one the description step reads.
      return "    " + what + " = reference(upload(" + Q(part.file) + ", " + Q(part.contentType) +
             "), '" + what + "')\n";
    },
    [](const Part& part, const std::string& what) {
      // A web address needs no upload: its bytes in the code page go into the same variable that
      // would otherwise hold a reference.
      return Line("    ", what + " = ", part.address, "", what);
    },
    [](const Value& text) {
      // The text goes into the file in the code page's bytes. The variable text then holds the
      // upload's reference, not the words themselves.
      return Line("    ", "text_file = working_file('.txt', ", text, ")", "text") +
             "    text = reference(upload(text_file, 'text/plain'), 'text')\n";
    },
    [](const Plan& plan) {
      // The head brings its own CR LF from the plan, while the lines after it get theirs here.
      // With a play time of 5 and only a picture, the description is the head ending in "=5", then
      // the picture's line. The sound and text variables exist only when the plan has those parts,
      // hence the same tests.
      std::string out = Line("    ", "description = ", plan.descriptionHead, "", "play time");
      if (plan.sound) out += "    description += sound + b'\\r\\n'\n";
      out += "    description += picture + b'\\r\\n'\n";
      if (plan.text) out += "    description += text + b'\\r\\n'\n";
      // The description is uploaded like the other files, and its reference becomes msg, the value
      // of the Msg field marked runtime in the plan.
      return out + "    description_file = working_file('.ini', description)\n" +
             "    msg = reference(upload(description_file, " +
             Q(UntTavrel::ContentTypeFor(".ini")) + "), 'description')\n";
    },
};

}  // namespace

std::string PythonProgram(const Plan& plan) {
  // A multimedia message is both: its files go up as multipart bodies, and the message itself is
  // then submitted as a form.
  const bool uploads = plan.command == "upload" || plan.command == "mms";
  const bool forms = plan.command != "upload";
  std::string out = "#!/usr/bin/env python3\n";
  out += Banner(plan, "python3 " + BaseName(plan) + ".py", "#");
  out += "\n";
  // Only the upload and working-file helpers read the clock.
  if (uploads) out += "import datetime\n";
  out +=
      "import hashlib\nimport http.client\nimport os\nimport ssl\nimport sys\n"
      "import urllib.parse\n\n";
  out += "GATEWAY = " + Q(plan.baseAddress) + "\n";
  // With None, Python's default context loads the system's certificates; a named file is used in
  // their place.
  out += plan.caFile.empty() ? "CA_FILE = None  # the system's CA store\n"
                             : "CA_FILE = " + Q(plan.caFile) + "\n";
  if (plan.anyNative) {
    out += "# The gateway's code page (" + CommentText(kPython, plan.codePage.Name()) +
           ") as Python's codecs name it.\nCODE_PAGE = " + Q(plan.nativeCodec) + "\n";
  }
  out += "\n# The account; the password is read from MORVIX_PASSWORD when the program runs.\n";
  // Kept as text because the digest and an upload's parts are made from characters, not from code
  // page bytes.
  out += "CORP_ID = " + Q(plan.corpId.text) + "\n";
  out += "LOGIN_NAME = " + Q(plan.loginName.text) + "\n";
  // Both marks are replaced in every case, with nothing when the helper is not needed, so neither
  // is left in the Python source.
  out += Fill(kHelpers,
              {{"@FORM@", forms ? kForm : ""}, {"@PERCENT@", plan.anyEmbedded ? kPercent : ""}});
  if (forms) {
    // After the helpers: an embedded value needs percent_bytes first.
    out += "\n\n# The two as they travel in a query or a form: bytes in the gateway's code page.\n";
    out += Line("", "CORP_ID_BYTES = ", plan.corpId, "", "CorpID");
    out += Line("", "LOGIN_NAME_BYTES = ", plan.loginName, "", "LoginName");
  }
  // Functions look up names when called, so the order among these blocks is free. What counts is
  // that all of them stand before kRun, which starts main.
  if (plan.command == "report" || plan.command == "mo") out += kQuery;
  if (plan.command == "send" || plan.command == "mms") out += kSubmit;
  if (uploads) out += kUpload;
  if (plan.command == "mms") out += kWorkingFiles;

  out += CommandFunction(kDialect, plan, kMultimedia);
  out += kRun;
  return out;
}

}  // namespace codegen::detail
