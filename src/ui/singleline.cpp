#include "ui/singleline.h"

#include <QLineEdit>
#include <QValidator>

namespace ringcast::ui {
namespace {

// A validator may rewrite the text it checks, and QLineEdit takes the rewritten text for every change:
// typing, pasting, insert() and setText() alike.
class OneLineValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        for (QChar& c : input) {
            if (c.unicode() < 32)
                c = QLatin1Char(' ');
        }
        return Acceptable;
    }
};

} // namespace

void KeepOnOneLine(QLineEdit* field) {
    field->setValidator(new OneLineValidator(field));
}

} // namespace ringcast::ui
