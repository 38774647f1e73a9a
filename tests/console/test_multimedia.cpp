// The multimedia page: the whole composition through the window against the
// simulator.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include "FormHelpers.h"
#include "ScriptedModal.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;

// Fills the window's multimedia boxes, mostly with files written to a temporary folder, and checks
// the result in a simulator that each test starts for itself. A click on Button2 uploads the
// sound, picture, text and description in that order, leaving out a web sound or a blank text, and
// then sends one message that refers to them. Indexes into the simulator's uploads depend on this
// order. The last two tests send nothing: they read the size label, which follows the boxes as
// they change.
class MultimediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator_ = StartSimulator();
    form_ = std::make_unique<TForm1>(MakeGateway(simulator_->BaseAddress()));
    // The command writes its text and description files to "tmp" under this folder, where the
    // first test reads them back.
    form_->SetWorkingFileBase(temp_.path());
    form_->UseModal(modal_);
    TypeAccount(*form_, kDemoCorp, kDemoLogin, kDemoPassword);
    SetMemo(*form_, "edtMobs", "13800138000");
  }
  // Returns the full path, ready to be put in a box. The file is closed when the function returns,
  // so its bytes are on disk before the form reads them. A second call with the same name replaces
  // the content.
  QString Write(const QString& name, const QByteArray& bytes) {
    QFile file(temp_.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
  }
  // The address at which the simulator serves an upload, counted from 0 in order of arrival. The
  // frame and the description file name their parts by it.
  std::string Reference(std::size_t upload) {
    return simulator_->BaseAddress() + "/files/" + simulator_->store().Uploads().at(upload).token +
           "/" + simulator_->store().Uploads().at(upload).name;
  }

  // Members are destroyed from the last to the first, so the form goes while the modal, simulator
  // and folder it was given still exist.
  QTemporaryDir temp_;
  std::unique_ptr<gatewaysim::Simulator> simulator_;
  ScriptedModal modal_;
  std::unique_ptr<TForm1> form_;
  // Bound to the list inside modal_, so it shows errors added later; modal_ must be declared
  // before it.
  const QStringList& errors_ = modal_.Errors();
};

TEST_F(MultimediaTest, LocalPartsAreUploadedAndTheFrameSent) {
  SetLine(*form_, "edtPic", Write("photo.png", "\x89PNG"));
  SetLine(*form_, "edtSound", Write("ring.mid", "MThd"));
  SetLine(*form_, "edtPlayTime", "7");
  Click(*form_, "Button2");

  const auto uploads = simulator_->store().Uploads();
  // Sound, picture, text, description: the sound comes first although the picture box was filled
  // first. The text was not typed here; it is what the window starts with.
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[0].contentType, "audio/midi");
  EXPECT_EQ(uploads[1].contentType, "image/png");
  EXPECT_EQ(uploads[2].contentType, "text/plain");
  EXPECT_EQ(uploads[3].contentType, "application/octet-stream");
  const auto messages = simulator_->store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].frame.has_value());
  EXPECT_EQ(messages[0].kind, "multimedia");
  EXPECT_EQ(messages[0].mmsTitle, "彩信测试");
  EXPECT_EQ(messages[0].frame->playTime, 7);
  EXPECT_EQ(messages[0].frame->sound, Reference(0));
  EXPECT_EQ(messages[0].frame->picture, Reference(1));
  EXPECT_EQ(messages[0].frame->text, Reference(2));
  // The message body is the address of the description file, which in turn lists the three parts.
  EXPECT_EQ(messages[0].msg, Reference(3));
  EXPECT_EQ(LogEntries(*form_),
            QStringList{QString::fromStdString("100 " + std::to_string(messages[0].id))});
  EXPECT_TRUE(errors_.isEmpty());

  // The working files stay: the text as ANSI bytes, the description ending in CR LF.
  const QStringList files = QDir(temp_.filePath("tmp")).entryList(QDir::Files, QDir::Name);
  // Just the generated text and description; the chosen picture and sound are not copied here.
  ASSERT_EQ(files.size(), 2) << files.join(",").toStdString();
  // With no match, value(0) gives an empty name, so the open fails on the folder itself instead of
  // the test indexing past the end.
  QFile text(temp_.filePath("tmp/" + files.filter(".txt").value(0)));
  ASSERT_TRUE(text.open(QIODevice::ReadOnly));
  EXPECT_EQ(text.readAll(), QByteArray("\xd4\xe7\xc9\xcf\xba\xc3\xa3\xa1"));
  QFile description(temp_.filePath("tmp/" + files.filter(".ini").value(0)));
  ASSERT_TRUE(description.open(QIODevice::ReadOnly));
  EXPECT_EQ(description.readAll(),
            QByteArray(UntTavrel::ToAnsiBytes("[播放时间]=7\r\n" + Reference(0) + "\r\n" +
                                              Reference(1) + "\r\n" + Reference(2) + "\r\n")
                           .c_str()));
}

TEST_F(MultimediaTest, WebAddressSoundIsNotUploaded) {
  SetLine(*form_, "edtPic", Write("photo.gif", "GIF89a"));
  SetMemo(*form_, "edtText", "   ");  // blank text: no text file, no fourth line
  SetLine(*form_, "edtPlayTime", "5 ");
  // The window's starting sound is a web address; it is read before the click and must reach the
  // frame unchanged.
  const QString sound = Find<QLineEdit>(*form_, "edtSound")->text();
  Click(*form_, "Button2");
  const auto uploads = simulator_->store().Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  const auto messages = simulator_->store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].frame->sound, sound.toStdString());
  EXPECT_EQ(messages[0].frame->picture, Reference(0));
  EXPECT_EQ(messages[0].frame->text, "");
  // "5 " with its trailing space is not taken as 5; the frame gets 8 instead.
  EXPECT_EQ(messages[0].frame->playTime, 8);
}

TEST_F(MultimediaTest, FailedUploadsEndWithTheirNotices) {
  const QString picture = Write("photo.png", "\x89PNG");
  // The sound is handled first, so a bad picture after a good local sound still leaves one upload,
  // while a bad sound stops the command before an existing picture is sent. A blank sound is
  // passed over without a notice.
  const struct {
    const char* name;
    QString sound;
    QString picture;
    const char* notice;
    std::size_t uploads;  // uploads the command made before it stopped
  } cases[] = {
      {"empty picture box after a local sound", Write("ring.mid", "MThd"), "", "上传图片失败", 1},
      {"secure web address", "", "https://example.invalid/a.png", "上传图片失败", 0},
      {"missing picture file", "   ", temp_.filePath("missing.png"), "上传图片失败", 0},
      {"web address with leading spaces is a file", "  http://example.invalid/a.mid", picture,
       "上传铃声失败", 0},
      {"missing sound file", temp_.filePath("missing.mid"), picture, "上传铃声失败", 0},
  };
  for (const auto& c : cases) {
    // A new form for each case starts with an empty log, so the whole log can be compared with one
    // notice. The simulator is shared, so uploads are counted as a difference.
    TForm1 form(MakeGateway(simulator_->BaseAddress()));
    form.SetWorkingFileBase(temp_.path());
    TypeAccount(form, kDemoCorp, kDemoLogin, kDemoPassword);
    SetLine(form, "edtSound", c.sound);
    SetLine(form, "edtPic", c.picture);
    const std::size_t before = simulator_->store().Uploads().size();
    Click(form, "Button2");
    EXPECT_EQ(form.LogText(), QString::fromUtf8(c.notice) + "\r\n") << c.name;
    EXPECT_EQ(simulator_->store().Uploads().size() - before, c.uploads) << c.name;
  }
  EXPECT_TRUE(simulator_->store().Messages().empty());
}

TEST_F(MultimediaTest, AWorkingDirectoryThatCannotBeCreatedReachesTheErrorDisplay) {
  const QString blocker = Write("blocker", "");
  form_->SetWorkingFileBase(blocker);  // "blocker/tmp" cannot be made: blocker is a file
  SetLine(*form_, "edtPic", Write("photo.png", "\x89PNG"));
  Click(*form_, "Button2");
  ASSERT_EQ(errors_.size(), 1);
  EXPECT_TRUE(errors_[0].contains("Cannot")) << errors_[0].toStdString();
  EXPECT_TRUE(simulator_->store().Messages().empty());
  // The window lives on.
  Click(*form_, "Button6");
  // This is the only entry: the failed send went to the error display and added nothing to the
  // log.
  EXPECT_EQ(LogEntries(*form_), QStringList{"101 no reports"});
}

TEST_F(MultimediaTest, PickedFilesGoIntoTheirBoxes) {
  // Answers are used up in order, one for each file dialog; the empty one stands for a cancelled
  // dialog.
  for (const char* answer : {"/data/pic.png", "/data/ring.amr", ""}) modal_.SetNextFileName(answer);
  Click(*form_, "Button3");
  Click(*form_, "Button4");
  EXPECT_EQ(Find<QLineEdit>(*form_, "edtPic")->text(), "/data/pic.png");
  EXPECT_EQ(Find<QLineEdit>(*form_, "edtSound")->text(), "/data/ring.amr");
  Click(*form_, "Button3");  // cancelled: the box keeps its text
  EXPECT_EQ(Find<QLineEdit>(*form_, "edtPic")->text(), "/data/pic.png");
  EXPECT_TRUE(simulator_->store().Uploads().empty());
}

}  // namespace

namespace {

TEST_F(MultimediaTest, ThePreflightFigureWeighsTheParts) {
  auto* label = Find<QLabel>(*form_, "Label16");
  // A 2 KiB picture and the starting text "早上好！" (8 bytes in CP936); the
  // starting sound is a web address and weighs nothing.
  SetLine(*form_, "edtPic",
          Write("photo.png", QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(2040, 'x')));
  // 8 + 2040 bytes of picture and 8 of text make 2056, and 2056 / 1024 rounds to 2.0.
  EXPECT_EQ(label->text(), QString::fromUtf8("大小 2.0 KB / 300 KB"));
  EXPECT_NE(label->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_TRUE(label->toolTip().contains(QString::fromUtf8("音乐：网址")))
      << label->toolTip().toStdString();

  // Over the budget: red, and the tool tip says why.
  SetLine(*form_, "edtPic",
          Write("big.png", QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(400 * 1024, 'x')));
  // 8 + 409600 + 8 bytes is 409616, just over 400 KB, and shows as 400.0.
  EXPECT_EQ(label->text(), QString::fromUtf8("大小 400.0 KB / 300 KB"));
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_TRUE(label->toolTip().contains(QString::fromUtf8("整条彩信 400.0 KB，超出 300 KB 的限制")))
      << label->toolTip().toStdString();
}

// What is wrong with a part, said in Chinese like the rest of the window.
TEST_F(MultimediaTest, ThePreflightSaysWhatIsWrongInChinese) {
  auto* label = Find<QLabel>(*form_, "Label16");
  const QString missing = temp_.filePath("missing.png");
  const QString odd = Write("ring.xyz", "MThd");
  // GIF bytes under a .png name, so the extension and the first bytes disagree.
  const QString gif = Write("photo.png", "GIF89a....");
  const QString folder = temp_.filePath("folder.png");
  ASSERT_TRUE(QDir().mkpath(folder));
  const struct {
    QString sound, picture;
    QString expected;
  } cases[] = {
      {"", missing, QString::fromUtf8("图片“%1”无法读取：文件不存在").arg(missing)},
      {"", folder, QString::fromUtf8("图片“%1”无法读取：这是一个文件夹").arg(folder)},
      {odd, gif,
       QString::fromUtf8("音乐“%1”的扩展名上传时不认识，将作为 application/octet-stream 发送")
           .arg(odd)},
      {"", gif, QString::fromUtf8("图片“%1”按扩展名是 image/png，但文件开头是 image/gif").arg(gif)},
      {"", Write("blank.png", "plain text"),
       QString::fromUtf8("图片“%1”按扩展名是 image/png，但文件开头不是这里认识的图片类型")
           .arg(temp_.filePath("blank.png"))},
  };
  for (const auto& c : cases) {
    // Both boxes are set in every case, so no part is left over from the case before.
    SetLine(*form_, "edtSound", c.sound);
    SetLine(*form_, "edtPic", c.picture);
    const QString tip = label->toolTip();
    // The expected text must be a whole line of the tool tip; other lines may stand beside it, as
    // when the odd sound and the mislabelled picture are both reported.
    EXPECT_TRUE(tip.split(u'\n').contains(c.expected)) << tip.toStdString();
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red)) << tip.toStdString();
    for (const char* english : {"cannot", "the picture", "budget", "extension", "first bytes"})
      EXPECT_FALSE(tip.contains(QString::fromLatin1(english))) << tip.toStdString();
  }
}

}  // namespace
