// The bare window start-up is compared with: Qt Widgets alone, the same
// form (the same .ui) and a status bar with the same widgets, shown, and
// ended at its first paint. Nothing of the project's own code is in it.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

#include "ui_UntMain.h"

namespace {

// Ends the event loop at the watched widget's first paint.
class QuitOnFirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !done_) {
      done_ = true;
      QCoreApplication::exit(0);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget form;
  Ui::TForm1 ui;
  ui.setupUi(&form);
  auto* bar = new QStatusBar(&form);
  bar->addWidget(new QLabel(QStringLiteral("网关"), bar), 1);
  auto* progress = new QProgressBar(bar);
  progress->hide();
  bar->addPermanentWidget(progress);
  for (const char* text : {"取消", "跟踪", "设置"})
    bar->addPermanentWidget(new QPushButton(QString::fromUtf8(text), bar));
  new QLabel(ui.TabSheet1);
  new QLabel(ui.TabSheet2);
  form.resize(537, 572 + bar->sizeHint().height());
  bar->setGeometry(0, 572, 537, bar->sizeHint().height());
  QuitOnFirstPaint quit;
  form.installEventFilter(&quit);
  form.show();
  return QApplication::exec();
}
