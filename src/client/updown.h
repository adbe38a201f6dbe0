#pragma once
// A spin control without its own text: two arrow buttons that step a position within a range, attached to a
// separate read-only field that shows the position.
#include <QWidget>

class QToolButton;

namespace ringcast::client {

class UpDown : public QWidget {
    Q_OBJECT
public:
    explicit UpDown(QWidget* parent = nullptr);

    void setRange(int minimum, int maximum);
    int minimum() const { return m_minimum; }
    int maximum() const { return m_maximum; }
    int position() const { return m_position; }
    // Clamped into the range; no wrap-around.
    void setPosition(int position);
    void stepBy(int steps) { setPosition(m_position + steps); }

    QToolButton* upButton() const { return m_up; }
    QToolButton* downButton() const { return m_down; }

signals:
    void positionChanged(int position);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QToolButton* m_up;
    QToolButton* m_down;
    int m_minimum = 0;
    int m_maximum = 100;
    int m_position = 0;
};

} // namespace ringcast::client
