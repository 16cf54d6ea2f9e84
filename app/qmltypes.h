#pragma once

// Registers the app's meta types and its QML types under the app's QML module, version 1.0.
void registerAppTypes();
