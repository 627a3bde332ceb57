// A panel: an opaque box in the theme's panel colour with a one-unit outline
// inside its edges. Children are drawn over it.
#ifndef PADDLEBALL_UI_PANEL_H_
#define PADDLEBALL_UI_PANEL_H_

#include <QWidget>

namespace paddleball {

class Panel : public QWidget {
  Q_OBJECT

 public:
  explicit Panel(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace paddleball

#endif  // PADDLEBALL_UI_PANEL_H_
