// The program in Go, one file, standard library only (net/http with HTTP/2
// kept off, crypto/md5).
#include <set>

#include "Common.h"
#include "Generators.h"
#include "Literals.h"

namespace codegen::detail {
namespace {

// Writes a plan out as Go source. The string constants are fragments of Go; GoProgram joins them
// in a fixed order and picks the optional ones by command, CA file and value spelling. In the
// written program command() leads to query, submit or upload; each fetches a fresh challenge,
// computes the digest from it and sends both back with the cookie through exchange. Failures
// travel as error values up to main. Fragments and imports must be chosen together, since Go
// rejects an unused import as well as a missing one.
constexpr Language kGo = Language::Go;

std::string Q(std::string_view text) { return Quote(kGo, text); }

// Gives a Go expression of type []byte. An Embedded value calls percentBytes, so "%C4%E3" becomes
// the two bytes C4 E3 at run time. Any other spelling converts the literal itself, which in Go
// yields the text's UTF-8 bytes.
std::string Bytes(const Value& v) {
  if (v.spelling == Spelling::Embedded) return "percentBytes(" + Q(v.percent) + ")";
  return "[]byte(" + Q(v.text) + ")";
}

// The initialiser is positional, so the entries must keep the order of Dialect's members. The
// field and list pieces have to fit the struct field in kForm and the []field that query and
// submit take. The last entry, msg, must match the variable declared by the closing step of
// kMultimedia.
const Dialect kDialect{kGo,
                       "//",
                       &Bytes,
                       "{\"",
                       "\", ",
                       "}",
                       true,
                       "[]field{",
                       "}",
                       "",
                       "\nfunc command() ([]byte, error) {\n",
                       "}\n",
                       "\t",
                       "msg"};

std::string Line(std::string_view indent, std::string_view head, const Value& v,
                 std::string_view tail, std::string_view label) {
  return ValueLine(kDialect, indent, head, v, tail, label);
}

// @CA@ stands inside newClient at the start of the return line, so its replacement must be whole
// statements ending in a newline. asciiBytes ranges over characters, so a two-byte é yields one
// "?". With corpID "12", login "ab" and password "x" the first MD5 runs over "12ABx". An empty
// MORVIX_PASSWORD is accepted, an unset one is an error. Each exchange builds a new client without
// a cookie jar, which is why fetchChallenge hands the cookie on: "a=1; Path=/" is cut to "a=1".
constexpr char kHelpers[] = R"GO(
// asciiBytes gives the text as US-ASCII with one "?" for every character
// outside it: how the digest and an upload's text parts read a text.
func asciiBytes(text string) []byte {
	var out []byte
	for _, r := range text {
		if r < 0x80 {
			out = append(out, byte(r))
		} else {
			out = append(out, '?')
		}
	}
	return out
}

// upperLogin upper-cases the login name: a to z only. Every other character
// stays as it is, letters outside ASCII included.
func upperLogin(login string) string {
	b := []byte(login)
	for i, c := range b {
		if c >= 'a' && c <= 'z' {
			b[i] = c - 32
		}
	}
	return string(b)
}

func md5hex(b []byte) string {
	sum := md5.Sum(b)
	return hex.EncodeToString(sum[:])
}

func passwordDigest(challenge []byte) (string, error) {
	password, ok := os.LookupEnv("MORVIX_PASSWORD")
	if !ok {
		return "", fmt.Errorf("set MORVIX_PASSWORD to the account's password")
	}
	// 1. CorpID, the upper-cased login name and the password, nothing between.
	joined := corpID + upperLogin(loginName) + password
	// 2. The MD5 of its ASCII bytes as 32 lower-case hex digits: the first
	//    stage. It is as good as the password: never print or keep it.
	firstStage := md5hex(asciiBytes(joined))
	// 3. The challenge appended exactly as the gateway sent it, nothing trimmed.
	// 4. The MD5 of that as 32 lower-case hex digits: the digest, which
	//    travels in the password's place.
	return md5hex(asciiBytes(firstStage + string(challenge))), nil
}
@FORM@@PERCENT@
func newClient() (*http.Client, error) {
	transport := &http.Transport{
		// HTTP/1.1 only: an empty table of other protocols keeps HTTP/2 off.
		TLSNextProto:    map[string]func(string, *tls.Conn) http.RoundTripper{},
		TLSClientConfig: &tls.Config{},
	}
@CA@	return &http.Client{Transport: transport, Timeout: 60 * time.Second}, nil
}

// exchange makes one request and gives the reply with its body.
func exchange(method, path, cookie string, body []byte, contentType string) (*http.Response, []byte, error) {
	client, err := newClient()
	if err != nil {
		return nil, nil, err
	}
	var reader io.Reader
	if body != nil {
		reader = bytes.NewReader(body)
	}
	request, err := http.NewRequest(method, gateway+path, reader)
	if err != nil {
		return nil, nil, err
	}
	if cookie != "" {
		request.Header.Set("Cookie", cookie)
	}
	if contentType != "" {
		request.Header.Set("Content-Type", contentType)
	}
	response, err := client.Do(request)
	if err != nil {
		return nil, nil, err
	}
	defer response.Body.Close()
	data, err := io.ReadAll(response.Body)
	if err != nil {
		return nil, nil, err
	}
	if response.StatusCode < 200 || response.StatusCode > 299 {
		// An HTTP error status ends the exchange: its status line is the result.
		return nil, nil, fmt.Errorf("%s %s", response.Proto, response.Status)
	}
	return response, data, nil
}

// fetchChallenge gives a fresh challenge: the whole body of the reply,
// exactly as sent. The cookie that comes with it ties it to this client: it
// goes back with the request that uses the challenge.
func fetchChallenge() ([]byte, string, error) {
	response, data, err := exchange("GET", "/sms/getMD5str/", "", nil, "")
	if err != nil {
		return nil, "", err
	}
	var cookies []string
	for _, setCookie := range response.Header.Values("Set-Cookie") {
		cookies = append(cookies, strings.TrimSpace(strings.SplitN(setCookie, ";", 2)[0]))
	}
	return data, strings.Join(cookies, "; "), nil
}
)GO";

// formValue encodes byte by byte: "a b+" comes out as a%20b%2B, and an "&" inside a value cannot
// split the pair. Names are written unencoded. The digest and the MD5str field must come from the
// same challenge, so signedFields makes both from its one argument.
constexpr char kForm[] = R"GO(
// A value in a query or a form body keeps only these bytes as they are:
// letters, digits and ! $ ' ( ) * , - . / : ; ? @. Every other byte (control
// bytes, space, " # % & + < = > [ \ ] ^ _ ` { | } ~, 7F and up, so each byte
// of a character in the code page) becomes "%" and two upper-case hex digits.
const kept = "!$'()*,-./0123456789:;?@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"

func formValue(b []byte) string {
	var out strings.Builder
	for _, c := range b {
		if strings.IndexByte(kept, c) >= 0 {
			out.WriteByte(c)
		} else {
			fmt.Fprintf(&out, "%%%02X", c)
		}
	}
	return out.String()
}

type field struct {
	name  string
	value []byte
}

// signedFields gives the account, the digest and the challenge, then the
// request's own fields, each as name=value, joined by "&".
func signedFields(challenge []byte, fields []field) (string, error) {
	digest, err := passwordDigest(challenge)
	if err != nil {
		return "", err
	}
	values := append([]field{
		{"CorpID", corpIDBytes},
		{"LoginName", loginNameBytes},
		{"Password", []byte(digest)},
		{"MD5str", challenge},
	}, fields...)
	pairs := make([]string, len(values))
	for i, v := range values {
		pairs[i] = v.name + "=" + formValue(v.value)
	}
	return strings.Join(pairs, "&"), nil
}
)GO";

// PathUnescape leaves "+" alone, where QueryUnescape would turn it into a space. A Go string can
// hold arbitrary bytes, so the decoded ones survive the conversion.
constexpr char kPercent[] = R"GO(
// percentBytes gives bytes written here percent-encoded: Go has no codec for
// the gateway's code page.
func percentBytes(text string) []byte {
	b, err := url.PathUnescape(text)
	if err != nil {
		panic(err) // never: the generator wrote well-formed escapes
	}
	return []byte(b)
}
)GO";

// Opens with a tab, not a blank line, because it is spliced into the body of newClient. It writes
// through TLSClientConfig, which kHelpers sets to an empty struct; a nil pointer there would
// panic. Once RootCAs is set, the system's certificates no longer count.
constexpr char kCa[] = R"GO(	// TLS verified against the certificates of caFile (PEM).
	pem, err := os.ReadFile(caFile)
	if err != nil {
		return nil, fmt.Errorf("cannot read CA file %s: %v", caFile, err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return nil, fmt.Errorf("no certificate in CA file %s", caFile)
	}
	transport.TLSClientConfig.RootCAs = pool
)GO";

// signedFields has already encoded the values, so the string joins the path as it is; a second
// encoding would turn %20 into %2520.
constexpr char kQuery[] = R"GO(
func query(path string, fields []field) ([]byte, error) {
	challenge, cookie, err := fetchChallenge()
	if err != nil {
		return nil, err
	}
	query, err := signedFields(challenge, fields)
	if err != nil {
		return nil, err
	}
	_, data, err := exchange("GET", path+"?"+query, cookie, nil, "")
	return data, err
}
)GO";

// Sends the same kind of signed string as query, but as the body. The challenge is fetched inside,
// so a submission after uploads is signed with a new one.
constexpr char kSubmit[] = R"GO(
func submit(fields []field) ([]byte, error) {
	challenge, cookie, err := fetchChallenge()
	if err != nil {
		return nil, err
	}
	body, err := signedFields(challenge, fields)
	if err != nil {
		return nil, err
	}
	_, data, err := exchange("POST", "/sms/putMt/", cookie, []byte(body),
		"application/x-www-form-urlencoded")
	return data, err
}
)GO";

// The raw string leaves \r\n for Go to interpret. Go's time layout takes fractional seconds only
// after a separator, so the dot is formatted and then removed: 14:07:09.123 ends the boundary with
// 140709123. The header carries the bare boundary, the delimiter lines put two more hyphens in
// front, and the closing one adds two behind.
constexpr char kUpload[] = R"GO(
func upload(file, contentType string) ([]byte, error) {
	challenge, cookie, err := fetchChallenge()
	if err != nil {
		return nil, err
	}
	digest, err := passwordDigest(challenge)
	if err != nil {
		return nil, err
	}
	content, err := os.ReadFile(file)
	if err != nil {
		return nil, fmt.Errorf("cannot open file %q: %v", file, err)
	}
	// The boundary: eight hyphens and the local time as month, day, two-digit
	// year, hour, minute, second and milliseconds.
	boundary := "--------" + strings.Replace(time.Now().Format("010206150405.000"), ".", "", 1)
	dash := "--" + boundary
	var body bytes.Buffer
	textPart := func(name string, value []byte) {
		body.WriteString(dash + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n")
		body.Write(value)
		body.WriteString("\r\n")
	}
	// The file name as US-ASCII; its quotes and line breaks as %22, %0D, %0A.
	fileName := strings.NewReplacer("\"", "%22", "\r", "%0D", "\n", "%0A").Replace(string(asciiBytes(file)))
	// Four text parts, their values as US-ASCII ("?" for any other character),
	// then the file; every line ends in CR LF.
	textPart("CorpID", asciiBytes(corpID))
	textPart("LoginName", asciiBytes(loginName))
	textPart("Password", []byte(digest))
	textPart("MD5Str", asciiBytes(string(challenge)))
	body.WriteString(dash + "\r\nContent-Disposition: form-data; name=\"F\"; filename=\"" + fileName +
		"\"\r\nContent-Type: " + contentType + "\r\n\r\n")
	body.Write(content)
	body.WriteString("\r\n" + dash + "--\r\n")
	_, data, err := exchange("POST", "/sms/FileUpLoad/", cookie, body.Bytes(),
		"multipart/form-data; boundary="+boundary)
	return data, err
}
)GO";

// A reply of "100 abc\r\n" gives the reference abc. In workingFile O_EXCL makes the test for a
// free name and the creation one step, so two runs in the same millisecond cannot share a file. A
// taken name moves the loop on, from the bare stem to -1 and up to -999; other errors end it. An
// error from Close counts when the write itself succeeded. A relative XDG_CACHE_HOME is ignored.
constexpr char kWorkingFiles[] = R"GO(
// uploadReference uploads the file and gives the stored file's reference: an
// upload's reply begins with "100", and the rest, trimmed, is the reference.
func uploadReference(file, contentType, what string) ([]byte, error) {
	reply, err := upload(file, contentType)
	if err != nil {
		return nil, err
	}
	if !bytes.HasPrefix(reply, []byte("100")) {
		return nil, fmt.Errorf("the %s upload failed: %s", what, reply)
	}
	return bytes.TrimFunc(reply[3:], func(r rune) bool { return r <= 0x20 }), nil
}

// workingFile writes a working file in $XDG_CACHE_HOME/morvix (else
// ~/.cache/morvix), named by the local time as YYYYMMDDHHNNSSZZZ and the
// extension, made new (mode 600) and never over another: a taken name gets
// "-1", "-2", ...
func workingFile(extension string, content []byte) (string, error) {
	cache := os.Getenv("XDG_CACHE_HOME")
	if !strings.HasPrefix(cache, "/") {
		home := os.Getenv("HOME")
		if home == "" {
			home = "/"
		}
		cache = filepath.Join(home, ".cache")
	}
	directory := filepath.Join(cache, "morvix")
	if err := os.MkdirAll(directory, 0o777); err != nil {
		return "", fmt.Errorf("cannot write a working file in %s: %v", directory, err)
	}
	stem := strings.Replace(time.Now().Format("20060102150405.000"), ".", "", 1)
	for n := 0; n < 1000; n++ {
		name := stem
		if n > 0 {
			name += fmt.Sprintf("-%d", n)
		}
		path := filepath.Join(directory, name+extension)
		file, err := os.OpenFile(path, os.O_WRONLY|os.O_CREATE|os.O_EXCL, 0o600)
		if os.IsExist(err) {
			continue
		}
		if err == nil {
			_, err = file.Write(content)
			if closeErr := file.Close(); err == nil {
				err = closeErr
			}
		}
		if err != nil {
			return "", fmt.Errorf("cannot write a working file in %s: %v", directory, err)
		}
		return path, nil
	}
	return "", fmt.Errorf("cannot write a working file in %s: every name is taken", directory)
}
)GO";

// The reply is printed before its code is judged, so "102" still reaches standard output, with a
// newline added, and the exit status is 1. An empty reply prints a bare newline and also exits
// with 1; testing the length first keeps the index in range.
constexpr char kMain[] = R"GO(
func main() {
	reply, err := command()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	os.Stdout.Write(reply)
	if len(reply) == 0 || reply[len(reply)-1] != '\n' {
		os.Stdout.Write([]byte("\n"))
	}
	if bytes.HasPrefix(reply, []byte("100")) || bytes.HasPrefix(reply, []byte("101")) {
		os.Exit(0)
	}
	os.Exit(1)
}
)GO";

// Fits inside command(), whose two results the return matches. Setting err again with := is legal
// in Go as long as the statement declares another new name.
constexpr char kCheck[] = "\tif err != nil {\n\t\treturn nil, err\n\t}\n";

// The steps share local variables of command() by name. The closing step reads sound, picture and
// text, so it must follow the steps that declare them, and what must be a valid Go identifier.
const MultimediaSyntax kMultimedia{
    [](const Part& part, const std::string& what) {
      return "\t" + what + ", err := uploadReference(" + Q(part.file) + ", " + Q(part.contentType) +
             ", \"" + what + "\")\n" + kCheck;
    },
    [](const Part& part, const std::string& what) {
      return Line("\t", what + " := ", part.address, "", what);
    },
    [](const Value& text) {
      // upload reads from a path, so the text goes to a working file first. Either step can fail,
      // and each gets its own check.
      return Line("\t", "textFile, err := workingFile(\".txt\", ", text, ")", "text") + kCheck +
             "\ttext, err := uploadReference(textFile, \"text/plain\", \"text\")\n" + kCheck;
    },
    [](const Plan& plan) {
      // With a picture and a text but no sound, the description is head, picture, CR LF, text, CR
      // LF. No line break is added after the head here.
      std::string out = "\tcrlf := []byte(\"\\r\\n\")\n\tdescription := bytes.Join([][]byte{\n";
      out += Line("\t\t", "", plan.descriptionHead, ",", "play time");
      if (plan.sound) out += "\t\tsound, crlf,\n";
      out += "\t\tpicture, crlf,\n";
      if (plan.text) out += "\t\ttext, crlf,\n";
      return out + "\t}, nil)\n\tdescriptionFile, err := workingFile(\".ini\", description)\n" +
             kCheck + "\tmsg, err := uploadReference(descriptionFile, " +
             Q(UntTavrel::ContentTypeFor(".ini")) + ", \"description\")\n" + kCheck;
    },
};

}  // namespace

std::string GoProgram(const Plan& plan) {
  // An mms needs both sets of code: its parts are uploaded, then the message is submitted as a
  // form. A plain upload sends the account as ASCII text parts and uses none of the form code.
  const bool uploads = plan.command == "upload" || plan.command == "mms";
  const bool forms = plan.command != "upload";
  // gofmt's own layout: commands in a comment indented by a tab.
  std::string out = Banner(plan, "go run " + BaseName(plan) + ".go", "//", "\t");
  out += "package main\n\nimport (\n";
  // The set keeps the names sorted, as gofmt does, wherever an insert lands. These ten are all
  // used by kHelpers, so they fit every program; the inserts below repeat the conditions that
  // bring in kCa, kPercent and kWorkingFiles.
  std::set<std::string> imports{"bytes", "crypto/md5", "crypto/tls", "encoding/hex", "fmt",
                                "io",    "net/http",   "os",         "strings",      "time"};
  if (!plan.caFile.empty()) imports.insert("crypto/x509");
  if (plan.anyEmbedded) imports.insert("net/url");
  if (plan.command == "mms") imports.insert("path/filepath");
  for (const std::string& name : imports) out += "\t\"" + name + "\"\n";
  out += ")\n\n";
  out += "const gateway = " + Q(plan.baseAddress) + "\n";
  out += plan.caFile.empty() ? "const caFile = \"\" // \"\": the system's CA store\n"
                             : "const caFile = " + Q(plan.caFile) + "\n";
  out += "\n// The account; the password is read from MORVIX_PASSWORD when the program runs.\n";
  out += "const corpID = " + Q(plan.corpId.text) + "\n";
  out += "const loginName = " + Q(plan.loginName.text) + "\n";
  if (forms) {
    out += "\n// The two as they travel in a query or a form: bytes in the gateway's code page.\n";
    // Declared with var because a Go constant cannot be a slice. Both are set before main starts,
    // percentBytes calls included.
    out += Line("", "var corpIDBytes = ", plan.corpId, "", "CorpID");
    // gofmt keeps a comment off the declaration before it.
    if (plan.loginName.spelling == Spelling::Embedded) out += "\n";
    out += Line("", "var loginNameBytes = ", plan.loginName, "", "LoginName");
  }
  out += Fill(kHelpers, {{"@FORM@", forms ? kForm : ""},
                         {"@PERCENT@", plan.anyEmbedded ? kPercent : ""},
                         {"@CA@", plan.caFile.empty() ? "" : kCa}});
  if (plan.command == "report" || plan.command == "mo") out += kQuery;
  if (plan.command == "send" || plan.command == "mms") out += kSubmit;
  if (uploads) out += kUpload;
  if (plan.command == "mms") out += kWorkingFiles;

  out += CommandFunction(kDialect, plan, kMultimedia);
  out += kMain;
  return out;
}

}  // namespace codegen::detail
