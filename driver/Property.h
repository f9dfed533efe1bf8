#ifndef PROPERTY_H_
#define PROPERTY_H_

// The driver's settings (movra.prop): the parameters of one hybrid Monte
// Carlo simulation. Unrelated to the trainer's settings class of the same
// name. Every key, with its field, default, checks and template line, is a
// row of one table (Property.cpp); reading, the template and the defaults
// are driven by it.
class Property
{
public:
    // Words of nphMethod.
    static const int NPH_NONE = 0;
    static const int NPH_APRIORI = 1;
    static const int NPH_AS_NPT_MC = 2;

    // Buffers of the text conversions: any finite double fits.
    static const int TEXT_LENGTH = 512;

    Property();
    virtual ~Property();

    // Writes the file of defaults when it does not exist and the missing
    // run scripts and trainer settings, reads and checks the file, drops the
    // restart request when there is nothing to restart from, and prints the
    // report. Every problem with the file stops the driver.
    void readProperty(const char* fileName);

    // The settings template from the current values; with replace false an
    // existing file is left alone.
    void templateProperty(const char* fileName, bool replace) const;

    void showProperty() const;

    // Whether movra.restart can be read.
    bool haveRestartFile() const;

    void nphMethodToString(char* str, int method) const;
    void nphBoxTypeToString(char* str, int boxType, bool full) const;
    void timeStepToString(char* str, double timeStep) const;  // timeStep in fs
    void pressureToString(char* str, double pressure) const;  // pressure in bar

    int getRestart() const { return this->restart; }
    int getInitialTrain() const { return this->initialTrain; }
    int getRefreshTrain() const { return this->refreshTrain; }
    int getAcceptedOnly() const { return this->acceptedOnly; }
    int getNnpDumpAll() const { return this->nnpDumpAll; }
    int getNnpCoulPPPM() const { return this->nnpCoulPPPM; }
    int getNnpSteps() const { return this->nnpSteps; }
    int getNnpStepsAuto() const { return this->nnpStepsAuto; }
    int getNnpStepsMax() const { return this->nnpStepsMax; }
    double getNnpStepUp() const { return this->nnpStepUp; }
    double getNnpStepDown() const { return this->nnpStepDown; }
    int getDftSteps() const { return this->dftSteps; }
    int getTrainSteps() const { return this->trainSteps; }
    double getTimeStep() const { return this->timeStep; }
    double getTemperature() const { return this->temperature; }
    int getNphMethod() const { return this->nphMethod; }
    int getNphBoxType() const { return this->nphBoxType; }
    double getNphPressure() const { return this->nphPressure; }
    double getNphPresDamp() const { return this->nphPresDamp; }

private:
    int restart;
    int initialTrain;
    int refreshTrain;
    int acceptedOnly;
    int nnpDumpAll;
    int nnpCoulPPPM;
    int nnpSteps;
    int nnpStepsAuto;
    int nnpStepsMax;
    double nnpStepUp;
    double nnpStepDown;
    int dftSteps;
    int trainSteps;
    double timeStep;
    double temperature;
    int nphMethod;
    int nphBoxType;
    double nphPressure;
    double nphPresDamp;

    struct Table;
    struct Report;
};

#endif
