// The application's only window: one camera tab in a tab widget. Closing it only hides it.
#pragma once

#include <QMainWindow>

#include <memory>
#include <string>

#include "MCameraTabCallBack.h"

namespace Ui {
class MainWindow;
}
class CCameraTab;

class MainWindow : public QMainWindow, public MCameraTabCallBack {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void CameraConnected(int index, const std::string& name) override;
    void CameraDisconnected(int index) override;
    void BlankVideoChanged(bool blank) override;

    CCameraTab* CameraTab(int index) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui::MainWindow> ui;
};
