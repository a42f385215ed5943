// The About box: name, version, credits, the libraries KORVANE is built on, and the disclaimer.
// Modal, centred over the main window.
#pragma once

#include <QDialog>
#include <functional>

namespace korvane {

class AboutBox : public QDialog {
  Q_OBJECT
 public:
  // `on_donate` is called when a credit label is clicked.
  AboutBox(QWidget* owner, std::function<void()> on_donate);
  // Moves (not resizes) the box so that its centre lies over the owner's centre.
  void centre_over(const QWidget* owner);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  const QWidget* owner_ = nullptr;
};

}  // namespace korvane
