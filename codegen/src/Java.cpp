// The program in Java 11+, one file run with `java File.java`: java.net.http
// with HTTP/1.1 forced, MessageDigest for MD5.
#include "Common.h"
#include "Generators.h"
#include "Literals.h"

namespace codegen::detail {
namespace {

// Writes a plan out as a single Java class made of static fields, static methods and two small
// nested classes. JavaProgram appends the fragments in order: imports, constants, helpers, the
// request methods the command needs, command() and main. In the written program query, submit and
// upload each fetch a challenge, derive the digest from it and return the reply body that exchange
// received. Expected errors are turned into the checked exception Failed, so they pass through
// command() without any checks there and end in main. The order of the static fields matters,
// because Java initialises them from top to bottom.
constexpr Language kJava = Language::Java;

std::string Q(std::string_view text) { return Quote(kJava, text); }

// Gives a Java expression of type byte[]. Two of the three spellings lean on something JavaProgram
// writes on a condition: Native on CODE_PAGE, which needs plan.anyNative, and Embedded on
// percentBytes, which needs plan.anyEmbedded.
std::string Bytes(const Value& v) {
  switch (v.spelling) {
    case Spelling::Plain:
      // Java replaces a character that US_ASCII cannot encode with "?", so a Plain value has to be
      // pure ASCII to arrive intact.
      return Q(v.text) + ".getBytes(US_ASCII)";
    case Spelling::Native:
      return Q(v.text) + ".getBytes(CODE_PAGE)";
    case Spelling::Embedded:
      return "percentBytes(" + Q(v.percent) + ")";
  }
  // Each spelling named above returns from the switch; this gives the function a result on the
  // remaining path.
  return {};
}

// Positional, in the order of Dialect's members. The field and list pieces build
// List.of(Map.entry("X", bytes)), which has the type List<Map.Entry<String, byte[]>> that query
// and submit take. command() must declare Failed because the exception is checked. The last entry,
// msg, must match the variable declared by the closing step of kMultimedia.
const Dialect kDialect{kJava,
                       "//",
                       &Bytes,
                       "Map.entry(\"",
                       "\", ",
                       ")",
                       false,
                       "List.of(",
                       ")",
                       ";",
                       "\n  static byte[] command() throws Failed {\n",
                       "  }\n",
                       "    ",
                       "msg"};

// Fixes the dialect for ValueLine. The tail has to complete the statement or argument, so callers
// pass ";", ");" or "," as the place demands.
std::string Line(std::string_view indent, std::string_view head, const Value& v,
                 std::string_view tail, std::string_view label) {
  return ValueLine(kDialect, indent, head, v, tail, label);
}

// Java accepts unused imports, so one fixed list serves every command, unlike the set built for
// Go. The two static imports let the fragments and the expressions from Bytes write US_ASCII and
// ISO_8859_1 without a class name.
constexpr char kImports[] = R"JAVA(
import static java.nio.charset.StandardCharsets.ISO_8859_1;
import static java.nio.charset.StandardCharsets.US_ASCII;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.URI;
import java.net.URLDecoder;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.Charset;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.time.Duration;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;
)JAVA";

// asciiBytes walks code points, so a character stored as a surrogate pair yields one "?" and not
// two. Its cast to char is needed: without it the conditional would be an int and "A" would be
// appended as 65. The challenge is decoded as ISO_8859_1, one character for each byte, so no byte
// is lost or merged before asciiBytes sees it. URI.create reports a malformed address with
// IllegalArgumentException, which is unchecked and so is caught by name to become Failed. @SSL@
// stands at the start of the return line, so its replacement must end in a newline.
constexpr char kHelpers[] = R"JAVA(
  /** The exchange failed: its message is the result. */
  static class Failed extends Exception {
    private static final long serialVersionUID = 1L;

    Failed(String message) {
      super(message);
    }
  }

  /** A fresh challenge, exactly as the gateway sent it, and the cookie that came with it. */
  static class Challenge {
    byte[] challenge;
    String cookie;
  }

  // US-ASCII with one "?" for every character outside it: how the digest and
  // an upload's text parts read a text.
  static byte[] asciiBytes(String text) {
    StringBuilder out = new StringBuilder();
    text.codePoints().forEach(c -> out.append(c < 0x80 ? (char) c : '?'));
    return out.toString().getBytes(US_ASCII);
  }

  // The login name upper-cased: a to z only. Every other character stays as
  // it is, letters outside ASCII included.
  static String upperLogin(String login) {
    StringBuilder out = new StringBuilder();
    for (char c : login.toCharArray()) out.append(c >= 'a' && c <= 'z' ? (char) (c - 32) : c);
    return out.toString();
  }

  static String md5hex(byte[] bytes) throws Failed {
    try {
      StringBuilder hex = new StringBuilder();
      for (byte b : MessageDigest.getInstance("MD5").digest(bytes)) {
        hex.append(String.format("%02x", b & 0xff));
      }
      return hex.toString();
    } catch (GeneralSecurityException e) {
      throw new Failed("MD5 is not available: " + e.getMessage());
    }
  }

  static String passwordDigest(byte[] challenge) throws Failed {
    // Java reads the environment in the locale's charset: a password with
    // characters outside ASCII needs a UTF-8 locale (LANG=C.UTF-8).
    String password = System.getenv("MORVIX_PASSWORD");
    if (password == null) throw new Failed("Set MORVIX_PASSWORD to the account's password");
    // 1. CorpID, the upper-cased login name and the password, nothing between.
    String joined = CORP_ID + upperLogin(LOGIN_NAME) + password;
    // 2. The MD5 of its ASCII bytes as 32 lower-case hex digits: the first
    //    stage. It is as good as the password: never print or keep it.
    String firstStage = md5hex(asciiBytes(joined));
    // 3. The challenge appended exactly as the gateway sent it, nothing trimmed.
    // 4. The MD5 of that as 32 lower-case hex digits: the digest, which
    //    travels in the password's place.
    return md5hex(asciiBytes(firstStage + new String(challenge, ISO_8859_1)));
  }
@FORM@@PERCENT@@CA@
  static HttpClient client() throws Failed {
    HttpClient.Builder builder =
        HttpClient.newBuilder()
            .version(HttpClient.Version.HTTP_1_1) // the gateway speaks HTTP/1.1
            .followRedirects(HttpClient.Redirect.NORMAL)
            .connectTimeout(Duration.ofSeconds(15));
@SSL@    return builder.build();
  }

  // One request; gives the reply with its body.
  static HttpResponse<byte[]> exchange(
      String method, String path, String cookie, byte[] body, String contentType) throws Failed {
    HttpResponse<byte[]> reply;
    try {
      HttpRequest.Builder request =
          HttpRequest.newBuilder(URI.create(GATEWAY + path)).timeout(Duration.ofSeconds(60));
      if (!cookie.isEmpty()) request.header("Cookie", cookie);
      if (contentType != null) request.header("Content-Type", contentType);
      request.method(
          method,
          body == null
              ? HttpRequest.BodyPublishers.noBody()
              : HttpRequest.BodyPublishers.ofByteArray(body));
      reply = client().send(request.build(), HttpResponse.BodyHandlers.ofByteArray());
    } catch (IOException | IllegalArgumentException e) {
      throw new Failed(e.toString());
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new Failed("Interrupted");
    }
    int status = reply.statusCode();
    if (status < 200 || status > 299) {
      // An HTTP error status ends the exchange: its status line is the
      // result (Java's client does not give the reason phrase).
      throw new Failed("HTTP/1.1 " + status);
    }
    return reply;
  }

  // A fresh challenge: the whole body of the reply, exactly as sent. The
  // cookie that comes with it ties it to this client: it goes back with the
  // request that uses the challenge.
  static Challenge fetchChallenge() throws Failed {
    HttpResponse<byte[]> reply = exchange("GET", "/sms/getMD5str/", "", null, null);
    List<String> cookies = new ArrayList<>();
    for (String setCookie : reply.headers().allValues("set-cookie")) {
      cookies.add(setCookie.split(";", 2)[0].trim());
    }
    Challenge c = new Challenge();
    c.challenge = reply.body();
    c.cookie = String.join("; ", cookies);
    return c;
  }
)JAVA";

// Java bytes are signed, so the mask with 0xff is essential: the byte E3 is -29, becomes 227 and
// is written as %E3, where the unmasked int would print as FFFFFFE3. The result is pure ASCII,
// which lets it go into a URI or be turned into US_ASCII bytes without loss. signedFields collects
// into its own ArrayList because the list it is given comes from List.of and cannot be extended.
constexpr char kForm[] = R"JAVA(
  // A value in a query or a form body keeps only these bytes as they are:
  // letters, digits and ! $ ' ( ) * , - . / : ; ? @. Every other byte
  // (control bytes, space, " # % & + < = > [ \ ] ^ _ ` { | } ~, 7F and up, so
  // each byte of a character in the code page) becomes "%" and two
  // upper-case hex digits.
  static final String KEPT =
      "!$'()*,-./0123456789:;?@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

  static String formValue(byte[] bytes) {
    StringBuilder out = new StringBuilder();
    for (byte b : bytes) {
      int value = b & 0xff;
      if (KEPT.indexOf(value) >= 0) {
        out.append((char) value);
      } else {
        out.append(String.format("%%%02X", value));
      }
    }
    return out.toString();
  }

  // The account, the digest and the challenge, then the request's own
  // fields, each as name=value, joined by "&".
  static String signedFields(byte[] challenge, List<Map.Entry<String, byte[]>> fields)
      throws Failed {
    List<Map.Entry<String, byte[]>> values = new ArrayList<>();
    values.add(Map.entry("CorpID", CORP_ID_BYTES));
    values.add(Map.entry("LoginName", LOGIN_NAME_BYTES));
    values.add(Map.entry("Password", passwordDigest(challenge).getBytes(US_ASCII)));
    values.add(Map.entry("MD5str", challenge));
    values.addAll(fields);
    List<String> pairs = new ArrayList<>();
    for (Map.Entry<String, byte[]> value : values) {
      pairs.add(value.getKey() + "=" + formValue(value.getValue()));
    }
    return String.join("&", pairs);
  }
)JAVA";

// ISO_8859_1 maps the bytes 00 to FF one to one onto characters, so decoding and encoding with it
// carries any byte through: "%C4%E3" becomes two characters and then the bytes C4 E3. URLDecoder
// reads a bare "+" as a space, so a plus sign has to be written as %2B.
constexpr char kPercent[] = R"JAVA(
  // Bytes written here percent-encoded: a text that Java's own codec would
  // not encode as the gateway's code page does.
  static byte[] percentBytes(String text) {
    return URLDecoder.decode(text, ISO_8859_1).getBytes(ISO_8859_1);
  }
)JAVA";

// load(null, null) is what makes the new key store usable; adding an entry before it would throw.
// The counter gives the certificates the aliases ca0, ca1 and so on, since a repeated alias would
// replace the earlier entry. The trust managers come from this store alone, so the system's
// certificates do not count. The first null passed to context.init means that no client
// certificate is offered.
constexpr char kCa[] = R"JAVA(
  // TLS verified against the certificates of CA_FILE (PEM).
  static SSLContext sslContextFor(String caFile) throws Failed {
    try (InputStream in = Files.newInputStream(Path.of(caFile))) {
      KeyStore store = KeyStore.getInstance(KeyStore.getDefaultType());
      store.load(null, null);
      int n = 0;
      for (Certificate certificate :
          CertificateFactory.getInstance("X.509").generateCertificates(in)) {
        store.setCertificateEntry("ca" + n++, certificate);
      }
      TrustManagerFactory trust =
          TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
      trust.init(store);
      SSLContext context = SSLContext.getInstance("TLS");
      context.init(null, trust.getTrustManagers(), null);
      return context;
    } catch (IOException | GeneralSecurityException e) {
      throw new Failed("Cannot read CA file " + caFile + ": " + e.getMessage());
    }
  }
)JAVA";

// The challenge object supplies both the signature and the cookie, and the two must stay together.
// The target is already encoded when exchange hands it to URI.create.
constexpr char kQuery[] = R"JAVA(
  static byte[] query(String path, List<Map.Entry<String, byte[]>> fields) throws Failed {
    Challenge c = fetchChallenge();
    String target = path + "?" + signedFields(c.challenge, fields);
    return exchange("GET", target, c.cookie, null, null).body();
  }
)JAVA";

// The content type tells the gateway how to read the body, which has the same name=value form as a
// query. A new challenge is fetched here even when uploads in the same run have used others.
constexpr char kSubmit[] = R"JAVA(
  static byte[] submit(List<Map.Entry<String, byte[]>> fields) throws Failed {
    Challenge c = fetchChallenge();
    byte[] body = signedFields(c.challenge, fields).getBytes(US_ASCII);
    return exchange("POST", "/sms/putMt/", c.cookie, body, "application/x-www-form-urlencoded")
        .body();
  }
)JAVA";

// textPart and upload write into one ByteArrayOutputStream, whose writeBytes declares no
// IOException, so nothing needs catching while the body is built. InvalidPathException is
// unchecked and is caught by name, so that a path Java cannot represent also ends as Failed. At
// 14:07:09.123 the boundary ends in 140709123. Delimiter lines start with dash, two hyphens longer
// than the boundary named in the header, and the last one adds two more at its end.
constexpr char kUpload[] = R"JAVA(
  static void textPart(ByteArrayOutputStream body, String dash, String name, byte[] value) {
    body.writeBytes(
        (dash + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n")
            .getBytes(US_ASCII));
    body.writeBytes(value);
    body.writeBytes("\r\n".getBytes(US_ASCII));
  }

  static byte[] upload(String file, String contentType) throws Failed {
    Challenge c = fetchChallenge();
    String digest = passwordDigest(c.challenge);
    byte[] content;
    try {
      // Java reads file names in the locale's charset: one with characters
      // outside ASCII needs a UTF-8 locale (LANG=C.UTF-8).
      content = Files.readAllBytes(Path.of(file));
    } catch (IOException | InvalidPathException e) {
      throw new Failed("Cannot open file \"" + file + "\": " + e);
    }
    // The boundary: eight hyphens and the local time as month, day, two-digit
    // year, hour, minute, second and milliseconds.
    String boundary =
        "--------" + LocalDateTime.now().format(DateTimeFormatter.ofPattern("MMddyyHHmmssSSS"));
    String dash = "--" + boundary;
    // The file name as US-ASCII; its quotes and line breaks as %22, %0D, %0A.
    String fileName =
        new String(asciiBytes(file), US_ASCII)
            .replace("\"", "%22")
            .replace("\r", "%0D")
            .replace("\n", "%0A");
    // Four text parts, their values as US-ASCII ("?" for any other
    // character), then the file; every line ends in CR LF.
    ByteArrayOutputStream body = new ByteArrayOutputStream();
    textPart(body, dash, "CorpID", asciiBytes(CORP_ID));
    textPart(body, dash, "LoginName", asciiBytes(LOGIN_NAME));
    textPart(body, dash, "Password", digest.getBytes(US_ASCII));
    textPart(body, dash, "MD5Str", asciiBytes(new String(c.challenge, ISO_8859_1)));
    body.writeBytes(
        (dash
                + "\r\nContent-Disposition: form-data; name=\"F\"; filename=\""
                + fileName
                + "\"\r\nContent-Type: "
                + contentType
                + "\r\n\r\n")
            .getBytes(US_ASCII));
    body.writeBytes(content);
    body.writeBytes(("\r\n" + dash + "--\r\n").getBytes(US_ASCII));
    return exchange(
            "POST",
            "/sms/FileUpLoad/",
            c.cookie,
            body.toByteArray(),
            "multipart/form-data; boundary=" + boundary)
        .body();
  }
)JAVA";

// reference checks the length before it reads the code. For "100 abc\r\n", nine bytes, start moves
// from 3 to 4 and end from 9 to 7, which leaves abc. The mask with 0xff keeps bytes of 80 and up
// from looking negative and being trimmed as blanks. In workingFile createFile sets the
// permissions and fails on a taken name in one step. Its inner catch must stay inside the loop:
// the exception is an IOException, and the outer catch would end the search instead of trying the
// next suffix.
constexpr char kWorkingFiles[] = R"JAVA(
  // An upload's reply begins with "100"; the rest, trimmed, is the stored
  // file's reference.
  static byte[] reference(byte[] reply, String what) throws Failed {
    if (reply.length < 3 || !new String(reply, 0, 3, ISO_8859_1).equals("100")) {
      throw new Failed("The " + what + " upload failed: " + new String(reply, ISO_8859_1));
    }
    int start = 3;
    int end = reply.length;
    while (start < end && (reply[start] & 0xff) <= 0x20) start++;
    while (end > start && (reply[end - 1] & 0xff) <= 0x20) end--;
    byte[] trimmed = new byte[end - start];
    System.arraycopy(reply, start, trimmed, 0, trimmed.length);
    return trimmed;
  }

  static byte[] concat(byte[]... parts) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    for (byte[] part : parts) out.writeBytes(part);
    return out.toByteArray();
  }

  // A working file in $XDG_CACHE_HOME/morvix (else ~/.cache/morvix), named by
  // the local time as YYYYMMDDHHNNSSZZZ and the extension, made new (mode
  // 600) and never over another: a taken name gets "-1", "-2", ...
  static String workingFile(String extension, byte[] content) throws Failed {
    String cache = System.getenv("XDG_CACHE_HOME");
    if (cache == null || !cache.startsWith("/")) {
      String home = System.getenv("HOME");
      cache = Path.of(home == null || home.isEmpty() ? "/" : home, ".cache").toString();
    }
    Path directory = Path.of(cache, "morvix");
    String stem = LocalDateTime.now().format(DateTimeFormatter.ofPattern("yyyyMMddHHmmssSSS"));
    try {
      Files.createDirectories(directory);
      for (int n = 0; n < 1000; n++) {
        Path file = directory.resolve(stem + (n > 0 ? "-" + n : "") + extension);
        try {
          Files.createFile(
              file,
              PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        } catch (FileAlreadyExistsException e) {
          continue;
        }
        Files.write(file, content);
        return file.toString();
      }
    } catch (IOException e) {
      throw new Failed("Cannot write a working file in " + directory + ": " + e);
    }
    throw new Failed("Cannot write a working file in " + directory + ": every name is taken");
  }
)JAVA";

// Holds the brace that closes the class, so it must be appended last. The return after
// System.exit(1) is for the compiler, which would otherwise find reply possibly unassigned below.
// The reply is written as raw bytes, so no charset conversion touches it, and flushed before
// System.exit, which does not flush by itself. Math.min lets a reply shorter than three bytes,
// even an empty one, be compared and end with status 1.
constexpr char kMain[] = R"JAVA(
  public static void main(String[] args) {
    byte[] reply;
    try {
      reply = command();
    } catch (Failed failure) {
      System.err.println(failure.getMessage());
      System.exit(1);
      return;
    }
    System.out.write(reply, 0, reply.length);
    if (reply.length == 0 || reply[reply.length - 1] != '\n') System.out.write('\n');
    System.out.flush();
    String code = new String(reply, 0, Math.min(3, reply.length), ISO_8859_1);
    System.exit(code.equals("100") || code.equals("101") ? 0 : 1);
  }
}
)JAVA";

// The steps hand their results on as local variables of command(), named by what. The closing step
// refers to sound, picture and text, so it must come after the steps that declare them.
const MultimediaSyntax kMultimedia{
    [](const Part& part, const std::string& what) {
      // For a picture this writes byte[] picture = reference(upload(...), "picture"); and needs no
      // check after it, since a failure leaves command() as an exception.
      return "    byte[] " + what + " = reference(upload(" + Q(part.file) + ", " +
             Q(part.contentType) + "), \"" + what + "\");\n";
    },
    [](const Part& part, const std::string& what) {
      // The address bytes serve as the reference as they are, with nothing uploaded.
      return Line("    ", "byte[] " + what + " = ", part.address, ";", what);
    },
    [](const Value& text) {
      // upload takes a file name and not bytes, so the text is stored in a working file first and
      // then sent like any other part.
      return Line("    ", "String textFile = workingFile(\".txt\", ", text, ");", "text") +
             "    byte[] text = reference(upload(textFile, \"text/plain\"), \"text\");\n";
    },
    [](const Plan& plan) {
      std::string out = "    byte[] crlf = \"\\r\\n\".getBytes(US_ASCII);\n";
      out += "    byte[] description =\n        concat(\n";
      out += Line("            ", "", plan.descriptionHead, ",", "play time");
      if (plan.sound) out += "            sound,\n            crlf,\n";
      // Java allows no comma after a call's last argument, so the crlf that ends the description
      // also closes concat. That is why the two endings are written out whole: after the picture
      // without a text, after the text with one.
      out +=
          plan.text
              ? "            picture,\n            crlf,\n            text,\n            crlf);\n"
              : "            picture,\n            crlf);\n";
      // The description is itself uploaded, and its reference becomes msg. ContentTypeFor runs
      // while the program is being generated, so the Java source holds its result as a literal.
      return out + "    String descriptionFile = workingFile(\".ini\", description);\n" +
             "    byte[] msg = reference(upload(descriptionFile, " +
             Q(UntTavrel::ContentTypeFor(".ini")) + "), \"description\");\n";
    },
};

}  // namespace

std::string JavaProgram(const Plan& plan) {
  // For mms both flags are true, so that program gets the form code as well as the upload code.
  // For upload alone, signedFields and the two byte constants it reads are left out together.
  const bool uploads = plan.command == "upload" || plan.command == "mms";
  const bool forms = plan.command != "upload";
  // The command shown in the banner and the class declared below take their name from the same
  // ClassName call, so the two agree.
  std::string out = Banner(plan, "java " + ClassName(plan) + ".java", "//");
  out +=
      "//\n// Java 11 or later runs the file as it is. Java reads file names and the\n"
      "// environment in the locale's charset: run it in a UTF-8 locale (LANG=C.UTF-8)\n"
      "// when a file name or the password holds characters outside ASCII.\n";
  out += kImports;
  // Not public: the file runs and compiles under any name.
  out += "\nclass " + ClassName(plan) + " {\n";
  out += "  static final String GATEWAY = " + Q(plan.baseAddress) + ";\n";
  // With no CA file nothing in the program reads CA_FILE, because the sslContextFor call is left
  // out under the same condition.
  out += plan.caFile.empty() ? "  static final String CA_FILE = null; // the system's CA store\n"
                             : "  static final String CA_FILE = " + Q(plan.caFile) + ";\n";
  // Must come before CORP_ID_BYTES and LOGIN_NAME_BYTES. Their initialisers may name CODE_PAGE,
  // and Java refuses to compile a static field that uses a later one by its simple name.
  // Charset.forName runs when the class is loaded, so an unknown codec name stops the program
  // before main.
  if (plan.anyNative) {
    out += "  // The gateway's code page (" + CommentText(kJava, plan.codePage.Name()) +
           ") as Java names it.\n  static final Charset CODE_PAGE = Charset.forName(" +
           Q(plan.nativeCodec) + ");\n";
  }
  out += "\n  // The account; the password is read from MORVIX_PASSWORD when the program runs.\n";
  out += "  static final String CORP_ID = " + Q(plan.corpId.text) + ";\n";
  out += "  static final String LOGIN_NAME = " + Q(plan.loginName.text) + ";\n";
  // Two placeholders depend on the CA file: @CA@ adds the method and @SSL@ the call to it. They
  // have to be filled or left empty together, or the program would call a method it does not have.
  out += Fill(
      kHelpers,
      {{"@FORM@", forms ? kForm : ""},
       {"@PERCENT@", plan.anyEmbedded ? kPercent : ""},
       {"@CA@", plan.caFile.empty() ? "" : kCa},
       {"@SSL@", plan.caFile.empty() ? "" : "    builder.sslContext(sslContextFor(CA_FILE));\n"}});
  // The condition matches the one for kForm, whose signedFields reads both fields. Calling
  // percentBytes in an initialiser is fine wherever the method stands in the class.
  if (forms) {
    out +=
        "\n  // The two as they travel in a query or a form: bytes in the gateway's code page.\n";
    out += Line("  ", "static final byte[] CORP_ID_BYTES = ", plan.corpId, ";", "CorpID");
    out += Line("  ", "static final byte[] LOGIN_NAME_BYTES = ", plan.loginName, ";", "LoginName");
  }
  if (plan.command == "report" || plan.command == "mo") out += kQuery;
  if (plan.command == "send" || plan.command == "mms") out += kSubmit;
  if (uploads) out += kUpload;
  // These methods are called from the steps in kMultimedia, which also call upload; the uploads
  // flag covers mms for that reason.
  if (plan.command == "mms") out += kWorkingFiles;

  out += CommandFunction(kDialect, plan, kMultimedia);
  out += kMain;
  return out;
}

}  // namespace codegen::detail
