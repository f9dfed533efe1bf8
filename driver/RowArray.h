#ifndef ROWARRAY_H_
#define ROWARRAY_H_

#include <memory>
#include <vector>

// A table of rows of equal length in one block, also seen as an array of
// row pointers (the form the driver's interfaces pass around: a cell is
// three rows of three doubles, positions are one row of three per atom).
template <typename T>
class RowArray
{
public:
    RowArray() : numRows(0), numColumns(0)
    {
        this->resize(0, 0);
    }

    RowArray(int numRows, int numColumns) : numRows(0), numColumns(0)
    {
        this->resize(numRows, numColumns);
    }

    RowArray(const RowArray& other) : numRows(0), numColumns(0)
    {
        *this = other;
    }

    RowArray& operator=(const RowArray& other)
    {
        if (this != &other)
        {
            this->resize(other.numRows, other.numColumns);
            const size_t size = (size_t) this->numRows * (size_t) this->numColumns;
            for (size_t k = 0; k < size; ++k)
            {
                this->values[k] = other.values[k];
            }
        }
        return *this;
    }

    // Rows of zeros (false for bool).
    void resize(int numRows, int numColumns)
    {
        this->numRows = numRows > 0 ? numRows : 0;
        this->numColumns = numColumns > 0 ? numColumns : 0;
        const size_t size = (size_t) this->numRows * (size_t) this->numColumns;
        this->values.reset(new T[size > 0 ? size : 1]());
        this->point();
    }

    void clear()
    {
        this->resize(0, 0);
    }

    int rows() const
    {
        return this->numRows;
    }

    T* operator[](int i)
    {
        return this->pointers[i];
    }

    const T* operator[](int i) const
    {
        return this->pointers[i];
    }

    T* const* data()
    {
        return this->pointers.data();
    }

    const T* const* data() const
    {
        return this->pointers.data();
    }

    // Copies numRows rows from an array of row pointers.
    void copyFrom(const T* const* rows)
    {
        for (int i = 0; i < this->numRows; ++i)
        {
            for (int j = 0; j < this->numColumns; ++j)
            {
                this->pointers[i][j] = rows[i][j];
            }
        }
    }

private:
    std::unique_ptr<T[]> values;  // not a vector: std::vector<bool> has no rows to point at
    std::vector<T*> pointers;
    int numRows;
    int numColumns;

    void point()
    {
        this->pointers.resize((size_t) this->numRows);
        for (int i = 0; i < this->numRows; ++i)
        {
            this->pointers[i] = this->values.get() + (size_t) i * (size_t) this->numColumns;
        }
    }
};

#endif
